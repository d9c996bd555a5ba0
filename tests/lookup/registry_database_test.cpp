// The rdap_* tables of the private MariaDB server: a record with its
// registry data, name servers, registrars and searches, through
// WhoisDatabase and through a RecordFinder with a configuration file
// beside the database; the tables missing, or hidden from the user.
#include <cstdlib>

#include <gtest/gtest.h>

#include "logging/event_log.h"
#include "lookup/record_finder.h"
#include "lookup/whois_database.h"
#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::MariaDb;

constexpr const char* kDatabase = "whois_registry";

// A signed domain with four name servers (three with glue, one known only
// by its delegation), a registrar and two DS records; domains for the
// searches; an IDN stored in its Unicode form.
const char* kRows = R"sql(
SET NAMES utf8mb4;
INSERT INTO whois (domain_name, rname) VALUES ('signed.test', 'Signed Owner'),
  ('plain.test', 'Plain Owner'), ('ab1.test', 'ab1'), ('ab2.test', 'ab2'), ('ab3.test', 'ab3'),
  ('abc.test', 'abc'), ('ac.test', 'ac'), ('bücher.test', 'umlaut');
INSERT INTO rdap_domain VALUES
  ('signed.test', 'D1-TEST', 'clientTransferProhibited serverDeleteProhibited', 'R-1', 1),
  ('ab1.test', 'D2-TEST', 'ok', 'R-2', 0);
INSERT INTO rdap_domain_host VALUES
  ('signed.test', 4, 'ns4.other.test'), ('signed.test', 1, 'ns1.signed.test'),
  ('signed.test', 3, 'ns3.other.test'), ('signed.test', 2, 'ns2.signed.test'),
  ('ab1.test', 1, 'ns1.signed.test'), ('ab2.test', 1, 'ns1.signed.test'),
  ('ab2.test', 2, 'ns3.other.test');
INSERT INTO rdap_host VALUES ('ns1.signed.test', 'H1-TEST', 'linked'),
  ('ns2.signed.test', 'H2-TEST', NULL), ('ns3.other.test', 'H3-TEST', 'ok');
INSERT INTO rdap_host_address VALUES ('ns1.signed.test', '2001:db8::1'),
  ('ns1.signed.test', '192.0.2.1'), ('ns2.signed.test', '192.0.2.2'),
  ('ns3.other.test', '192.0.2.1');
INSERT INTO rdap_registrar VALUES
  ('R-1', 'Example Registrar, Inc.', 9999, 'https://registrar.example',
   'https://rdap.registrar.example/', 'whois.registrar.example', 'abuse@registrar.example',
   '+1.5555551234'),
  ('R-2', 'example two', 1234, NULL, NULL, NULL, NULL, NULL),
  ('R-3', 'Other Registrar', NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO rdap_ds VALUES ('signed.test', 54321, 8, 2, 'DEF456'),
  ('signed.test', 12345, 13, 2, 'ABC123');
)sql";

// Records of the file beside the database: one the database has too
// (ab1.test), one it lacks, and name servers of their own.
const char* kSections =
    "[Daemon]\n"
    "[ab1.test]\nrName = file ab1\nns1 = ns1.signed.test\n"
    "[abz.test]\nrName = file abz\nHandle = F1-TEST\nStatus = clientHold pendingDelete\n"
    "ns1 = NS9.File.Test\nns2 = ns1.signed.test\n";

DatabaseLogin Login(std::string_view database) {
  return {{DefaultPortHost("127.0.0.1")}, "whois", MariaDb::Password(), std::string(database)};
}

class RegistryDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read by the client library when it initialises: port 0 means this port.
    setenv("MYSQL_TCP_PORT", std::to_string(MariaDb::Port()).c_str(), 1);
    ASSERT_TRUE(MariaDb::Start());
    // Made once for the run (each test may run in a process of its own),
    // and only read: its rows end with the DS records.
    if (MariaDb::Value(std::string("SELECT COUNT(*) FROM ") + kDatabase + ".rdap_ds") == "2")
      return;
    ASSERT_TRUE(MariaDb::CreateRegistryDatabase(kDatabase));
    ASSERT_TRUE(MariaDb::Sql(std::string("USE ") + kDatabase + ";" + kRows));
  }

  void SetUp() override {
    database_ = std::make_unique<WhoisDatabase>(Login(kDatabase), 1);
    ASSERT_TRUE(database_->Connect());
  }

  std::unique_ptr<WhoisDatabase> database_;
};

TEST_F(RegistryDatabaseTest, RecordWithItsRegistryData) {
  Record record;
  ASSERT_EQ(database_->FindWithRegistry("signed.test", &record, nullptr), DatabaseOutcome::kFound);
  ASSERT_EQ(record.values.size(), kDatabaseFieldCount);
  EXPECT_EQ(record.values[4], "Signed Owner");
  ASSERT_TRUE(record.registry);
  const RegistryDomain& registry = *record.registry;
  EXPECT_EQ(registry.handle, "D1-TEST");
  EXPECT_EQ(registry.status,
            (std::vector<std::string>{"clientTransferProhibited", "serverDeleteProhibited"}));
  EXPECT_TRUE(registry.delegation_signed);
  EXPECT_EQ(registry.registrar_handle, "R-1");
  ASSERT_TRUE(registry.registrar);
  EXPECT_EQ(registry.registrar->name, "Example Registrar, Inc.");
  EXPECT_EQ(registry.registrar->iana_id, "9999");
  EXPECT_EQ(registry.registrar->rdap_url, "https://rdap.registrar.example/");
  EXPECT_EQ(registry.registrar->abuse_email, "abuse@registrar.example");
  EXPECT_EQ(registry.registrar->abuse_phone, "+1.5555551234");
  // In order of position, each with its glue and status when known.
  EXPECT_TRUE(registry.name_servers_known);
  ASSERT_EQ(registry.name_servers.size(), 4u);
  const Nameserver& ns1 = registry.name_servers[0];
  EXPECT_EQ(ns1.stored, "ns1.signed.test");
  EXPECT_EQ(ns1.name.ldh, "ns1.signed.test");
  EXPECT_EQ(ns1.handle, "H1-TEST");
  EXPECT_EQ(ns1.status, std::vector<std::string>{"linked"});
  EXPECT_EQ(ns1.addresses, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(registry.name_servers[1].stored, "ns2.signed.test");
  EXPECT_TRUE(registry.name_servers[1].status.empty());
  EXPECT_EQ(registry.name_servers[2].addresses, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(registry.name_servers[3].stored, "ns4.other.test");
  EXPECT_EQ(registry.name_servers[3].handle, "");
  EXPECT_TRUE(registry.name_servers[3].addresses.empty());
  ASSERT_EQ(registry.ds.size(), 2u);
  EXPECT_EQ(registry.ds[0].key_tag, 12345u);
  EXPECT_EQ(registry.ds[0].algorithm, 13u);
  EXPECT_EQ(registry.ds[0].digest_type, 2u);
  EXPECT_EQ(registry.ds[0].digest, "ABC123");
  EXPECT_EQ(registry.ds[1].key_tag, 54321u);

  // A row without registry rows: the tables are there, and say so.
  ASSERT_EQ(database_->FindWithRegistry("plain.test", &record, nullptr), DatabaseOutcome::kFound);
  ASSERT_TRUE(record.registry);
  EXPECT_EQ(record.registry->handle, "");
  EXPECT_TRUE(record.registry->name_servers_known);
  EXPECT_TRUE(record.registry->name_servers.empty());
  EXPECT_FALSE(record.registry->registrar);
  EXPECT_FALSE(record.registry->delegation_signed);
  // WHOIS's plain SELECT carries none of it.
  ASSERT_EQ(database_->Find("signed.test", &record, nullptr), DatabaseOutcome::kFound);
  EXPECT_FALSE(record.registry);
  EXPECT_EQ(database_->FindWithRegistry("missing.test", &record, nullptr),
            DatabaseOutcome::kNoRecord);
}

TEST_F(RegistryDatabaseTest, NameServersAndRegistrars) {
  Nameserver nameserver;
  ASSERT_EQ(database_->FindNameserver("ns1.signed.test", &nameserver, nullptr),
            DatabaseOutcome::kFound);
  EXPECT_EQ(nameserver.handle, "H1-TEST");
  EXPECT_EQ(nameserver.status, std::vector<std::string>{"linked"});
  EXPECT_EQ(nameserver.addresses, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  // Known only as a domain's name server.
  ASSERT_EQ(database_->FindNameserver("ns4.other.test", &nameserver, nullptr),
            DatabaseOutcome::kFound);
  EXPECT_EQ(nameserver.stored, "ns4.other.test");
  EXPECT_EQ(nameserver.handle, "");
  EXPECT_TRUE(nameserver.addresses.empty());
  for (const char* missing : {"ns5.other.test", "NS1.signed.test", "ns1.signed.test'--", ""})
    EXPECT_EQ(database_->FindNameserver(missing, &nameserver, nullptr), DatabaseOutcome::kNoRecord)
        << missing;

  Registrar registrar;
  ASSERT_EQ(database_->FindRegistrar("R-1", &registrar, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(registrar.name, "Example Registrar, Inc.");
  EXPECT_EQ(registrar.iana_id, "9999");
  EXPECT_EQ(registrar.url, "https://registrar.example");
  EXPECT_EQ(registrar.whois_server, "whois.registrar.example");
  ASSERT_EQ(database_->FindRegistrar("R-2", &registrar, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(registrar.url, "");  // NULL
  // Handles are matched byte for byte.
  EXPECT_EQ(database_->FindRegistrar("r-1", &registrar, nullptr), DatabaseOutcome::kNoRecord);
  EXPECT_EQ(database_->FindRegistrar("R-9", &registrar, nullptr), DatabaseOutcome::kNoRecord);
}

// A RecordFinder on the registry database and a file beside it.
class RegistryFinderTest : public RegistryDatabaseTest {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_.File("vireod.conf"), kSections);
    settings_.config_path = dir_.File("vireod.conf");
    settings_.use_mysql = true;
    settings_.mysql_hosts = {DefaultPortHost("127.0.0.1")};
    settings_.mysql_password = MariaDb::Password();
    settings_.mysql_database = kDatabase;
    settings_.log_level = 2;
  }
  std::unique_ptr<RecordFinder> Finder() {
    auto finder = std::make_unique<RecordFinder>(settings_, logger_);
    EXPECT_TRUE(finder->ConnectDatabase());
    return finder;
  }

  // Every page of a search: the names of each page's results, in order.
  static std::vector<std::vector<std::string>> AllPages(RecordFinder& finder, SearchKind kind,
                                                        const std::string& pattern, size_t limit) {
    std::vector<std::vector<std::string>> pages;
    SearchRequest request{kind, pattern, {}, limit};
    for (int i = 0; i < 10; ++i) {
      const SearchResult result = finder.Search(request, 100);
      EXPECT_EQ(result.status, SearchStatus::kDone) << pattern << ": " << result.problem;
      std::vector<std::string> names;
      for (const SearchHit& hit : result.hits)
        names.push_back(kind == SearchKind::kEntitiesByFn ? hit.registrar->handle : hit.name.ldh);
      pages.push_back(std::move(names));
      if (result.next_cursor.empty()) break;
      request.cursor = result.next_cursor;
    }
    return pages;
  }

  testing::TempDir dir_;
  Settings settings_;
  EventLog log_{dir_.File("vireod.log")};
  Logger logger_{log_, "vireod"};
};

using PageNames = std::vector<std::vector<std::string>>;

// Each search, page by page: the database's results first, then the file's
// that the database does not have.
TEST_F(RegistryFinderTest, SearchesPageByPage) {
  auto finder = Finder();
  const struct {
    SearchKind kind;
    std::string pattern;
    size_t limit;
    PageNames pages;
  } cases[] = {
      {SearchKind::kDomainsByName,
       "ab*",
       2,
       {{"ab1.test", "ab2.test"}, {"ab3.test", "abc.test"}, {"abz.test"}}},
      {SearchKind::kDomainsByName, "AB1.Test", 5, {{"ab1.test"}}},
      {SearchKind::kDomainsByName, "zz*", 5, {{}}},
      // Either IDN form finds the name stored in its Unicode form.
      {SearchKind::kDomainsByName, "xn--bcher-kva.test", 5, {{"xn--bcher-kva.test"}}},
      {SearchKind::kDomainsByName, "b\xC3\xBC*", 5, {{"xn--bcher-kva.test"}}},
      {SearchKind::kDomainsByNsLdhName,
       "NS1.signed.test",
       2,
       {{"ab1.test", "ab2.test"}, {"signed.test", "abz.test"}}},
      {SearchKind::kDomainsByNsIp, "192.0.2.1", 10, {{"ab1.test", "ab2.test", "signed.test"}}},
      {SearchKind::kNameserversByName,
       "ns*",
       3,
       {{"ns1.signed.test", "ns2.signed.test", "ns3.other.test"}, {"ns9.file.test"}}},
      {SearchKind::kNameserversByIp, "2001:DB8:0::1", 10, {{"ns1.signed.test"}}},
      {SearchKind::kEntitiesByFn, "EXAMPLE*", 1, {{"R-1"}, {"R-2"}}},
      {SearchKind::kEntitiesByFn, "other registrar", 5, {{"R-3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(SearchParameter(c.kind)) + c.pattern);
    EXPECT_EQ(AllPages(*finder, c.kind, c.pattern, c.limit), c.pages);
  }

  // What a result shows of a domain: its forms, handle and status.
  SearchResult result = finder->Search({SearchKind::kDomainsByName, "ab*", {}, 30}, 100);
  ASSERT_EQ(result.hits.size(), 5u);
  EXPECT_EQ(result.hits[0].handle, "D2-TEST");
  EXPECT_EQ(result.hits[0].status, std::vector<std::string>{"ok"});
  EXPECT_EQ(result.hits[0].source, Record::Source::kDatabase);
  EXPECT_EQ(result.hits[4].handle, "F1-TEST");
  EXPECT_EQ(result.hits[4].status, (std::vector<std::string>{"clientHold", "pendingDelete"}));
  EXPECT_EQ(result.hits[4].source, Record::Source::kConfigFile);
  result = finder->Search({SearchKind::kDomainsByName, "b\xC3\xBC*", {}, 5}, 100);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].name.unicode,
            "b\xC3\xBC"
            "cher.test");
  // The page is cut to the limit it is asked for, and to `most`.
  EXPECT_EQ(finder->Search({SearchKind::kDomainsByName, "ab*", {}, 30}, 3).hits.size(), 3u);
}

TEST_F(RegistryFinderTest, RefusedSearches) {
  auto finder = Finder();
  const struct {
    SearchKind kind;
    std::string pattern;
    std::string cursor;
    size_t most;
    SearchStatus status;
  } cases[] = {
      {SearchKind::kDomainsByName, "ab*", {}, 0, SearchStatus::kOff},
      // Patterns that would scan, or are no names.
      {SearchKind::kDomainsByName, "a*", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByName, "*", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByName, "*.test", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByName, "a*b.test", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByName, "ab%*", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByName, "", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kNameserversByName, "n*", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kEntitiesByFn, "E*", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByNsLdhName, "ns1.*", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByNsIp, "192.0.2", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kNameserversByIp, "[::1]", {}, 10, SearchStatus::kBadRequest},
      {SearchKind::kDomainsByName, "ab*", "not a cursor", 10, SearchStatus::kBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(SearchParameter(c.kind)) + c.pattern);
    const SearchResult result = finder->Search({c.kind, c.pattern, c.cursor, 5}, c.most);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.hits.empty());
    EXPECT_EQ(result.problem.empty(), c.status != SearchStatus::kBadRequest) << result.problem;
  }
}

// Name servers from the tables, else from the file's records; registrars
// from the database only.
TEST_F(RegistryFinderTest, NameserverAndEntityLookups) {
  settings_.record_cache_seconds = 60;
  auto finder = Finder();
  NameserverLookup ns = finder->FindNameserver({"ns1.signed.test", ""});
  ASSERT_TRUE(ns.nameserver);
  EXPECT_EQ(ns.source, Record::Source::kDatabase);
  EXPECT_EQ(ns.nameserver->handle, "H1-TEST");
  // The record cache keeps it: answered again without blocking.
  NameserverLookup kept;
  ASSERT_TRUE(finder->TryFindNameserver({"ns1.signed.test", ""}, &kept));
  ASSERT_TRUE(kept.nameserver);
  EXPECT_EQ(kept.nameserver->addresses, ns.nameserver->addresses);

  ns = finder->FindNameserver({"ns9.file.test", ""});
  ASSERT_TRUE(ns.nameserver);
  EXPECT_EQ(ns.source, Record::Source::kConfigFile);
  EXPECT_EQ(ns.nameserver->stored, "NS9.File.Test");
  EXPECT_TRUE(ns.nameserver->addresses.empty());
  EXPECT_FALSE(finder->FindNameserver({"ns8.file.test", ""}).nameserver);

  EntityLookup entity = finder->FindEntity("R-1");
  ASSERT_TRUE(entity.registrar);
  EXPECT_EQ(entity.registrar->name, "Example Registrar, Inc.");
  EXPECT_FALSE(finder->FindEntity("R-9").registrar);
  EXPECT_FALSE(finder->FindEntity("R-9").Unavailable());

  // The tables each connection found are logged once.
  EXPECT_EQ(testing::CountLog(log_.FileName(),
                              "Database 127.0.0.1 has tables: rdap_domain, rdap_host, "
                              "rdap_host_address, rdap_domain_host, rdap_registrar, rdap_ds"),
            1u);
}

// WHOIS with WhoisNameServersFromDatabase: a database record's name servers
// as fields 47-56, the first ten by position; without it, the 46 fields.
TEST_F(RegistryFinderTest, WhoisNameServers) {
  for (const bool name_servers : {false, true}) {
    settings_.whois_name_servers_from_database = name_servers;
    auto finder = Finder();
    const LookupResult signed_lookup = finder->Find("signed.test");
    ASSERT_TRUE(signed_lookup.record);
    const std::vector<std::string>& values = signed_lookup.record->values;
    if (!name_servers) {
      EXPECT_EQ(values.size(), kDatabaseFieldCount);
      continue;
    }
    ASSERT_EQ(values.size(), kConfigFileFieldCount);
    EXPECT_EQ(std::vector<std::string>(values.begin() + 46, values.end()),
              (std::vector<std::string>{"ns1.signed.test", "ns2.signed.test", "ns3.other.test",
                                        "ns4.other.test", "", "", "", "", "", ""}));
    const LookupResult plain = finder->Find("plain.test");
    ASSERT_TRUE(plain.record);
    EXPECT_EQ(plain.record->values, [] {
      std::vector<std::string> v(kConfigFileFieldCount);
      v[0] = "plain.test";
      v[4] = "Plain Owner";
      return v;
    }());
  }
}

// Without the tables (or hidden from the user): records as before, no
// registry data, and the searches and lookups that need them find nothing
// in the database.
TEST_F(RegistryFinderTest, WithoutTheTables) {
  ASSERT_TRUE(MariaDb::CreateRegistryDatabase("whois_hidden", /*grant_all=*/false));
  ASSERT_TRUE(MariaDb::Sql(std::string("USE whois_hidden;") + kRows));
  for (const char* database : {"whois_hidden", "whois"}) {
    SCOPED_TRACE(database);
    if (std::string(database) == "whois") {
      ASSERT_TRUE(
          MariaDb::Sql("DELETE FROM whois; INSERT INTO whois (domain_name, rname) VALUES "
                       "('signed.test', 'Signed Owner');"));
    }
    settings_.mysql_database = database;
    settings_.whois_name_servers_from_database = true;
    auto finder = Finder();
    LookupResult lookup = finder->FindDomain({"signed.test", ""});
    ASSERT_TRUE(lookup.record);
    EXPECT_FALSE(lookup.record->registry);
    lookup = finder->Find("signed.test");
    ASSERT_TRUE(lookup.record);
    EXPECT_EQ(lookup.record->values.size(), kDatabaseFieldCount);
    EXPECT_EQ(finder->FindNameserver({"ns1.signed.test", ""}).source, Record::Source::kConfigFile);
    EXPECT_FALSE(finder->FindEntity("R-1").registrar);
    EXPECT_EQ(AllPages(*finder, SearchKind::kNameserversByName, "ns*", 10),
              (PageNames{{"ns1.signed.test", "ns9.file.test"}}));
    EXPECT_EQ(AllPages(*finder, SearchKind::kDomainsByNsIp, "192.0.2.1", 10), (PageNames{{}}));
  }
  EXPECT_EQ(testing::CountLog(log_.FileName(), "Database 127.0.0.1 has tables: none"), 2u);
  for (const testing::LogEntry& entry : testing::ReadLog(log_.FileName()))
    EXPECT_NE(entry.type, "Warning") << entry.message;
  ASSERT_TRUE(MariaDb::Sql("DROP DATABASE whois_hidden; DELETE FROM whois;"));
}

// A search the server cannot finish within the statement's time limit is
// given up there: too broad, not a failure of the database.
TEST_F(RegistryFinderTest, SearchBoundedByItsTimeLimit) {
  ASSERT_TRUE(MariaDb::CreateRegistryDatabase("whois_slow"));
  ASSERT_TRUE(
      MariaDb::Sql("USE whois_slow; DROP TABLE rdap_host; CREATE TABLE host_rows (ldh_name "
                   "VARCHAR(255) PRIMARY KEY, handle VARCHAR(255), status VARCHAR(255)); "
                   "INSERT INTO host_rows VALUES ('ns1.slow.test', NULL, NULL), "
                   "('ns2.slow.test', NULL, NULL), ('ns3.slow.test', NULL, NULL); "
                   "CREATE VIEW rdap_host AS SELECT * FROM host_rows WHERE SLEEP(1) = 0;"));
  settings_.mysql_database = "whois_slow";
  auto finder = Finder();
  const auto begin = std::chrono::steady_clock::now();
  const SearchResult result = finder->Search({SearchKind::kNameserversByName, "ns*", {}, 5}, 5);
  EXPECT_EQ(result.status, SearchStatus::kTooBroad);
  EXPECT_FALSE(result.problem.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(finder->SelectWarnings(), 0u);
  ASSERT_TRUE(MariaDb::Sql("DROP DATABASE whois_slow;"));
}

}  // namespace
}  // namespace vireod
