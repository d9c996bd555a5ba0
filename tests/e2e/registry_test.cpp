// The built binary with the registry tables: WHOIS shows a database
// record's name servers as lines 47-56 with WhoisNameServersFromDatabase,
// and byte for byte the replies of before without it or without the
// tables; RDAP answers a domain with its whole registry data, name server
// and entity lookups, and the searches with their paging and tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "e2e/rdap_conformance.h"
#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

// Scratch database with the registry tables. The RDAP tests below fill a different one, so neither
// set of rows shows up in the other's answers.
constexpr const char* kDatabase = "whois_registry_e2e";

// Eleven name servers: the reply shows the first ten by position.
const char* kRows = R"sql(
INSERT INTO whois (domain_name, rname, temail) VALUES ('signed.test', 'Signed Owner', 't@x');
INSERT INTO rdap_domain VALUES ('signed.test', 'D1-TEST', 'ok', NULL, 0);
INSERT INTO rdap_domain_host VALUES ('signed.test', 4, 'ns4.other.test'),
  ('signed.test', 1, 'ns1.signed.test'), ('signed.test', 3, 'ns3.other.test'),
  ('signed.test', 2, 'ns2.signed.test');
)sql";

// Starts a daemon of its own on a free port with `database` and with `key` as the value of
// WhoisNameServersFromDatabase, asks it once and returns the raw reply. The server lives until the
// return, so each call begins with a fresh process and two replies can be compared as whole
// strings.
std::string Reply(std::string_view database, std::string_view key) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, MariaDb::DaemonKeys("", database) +
                                       "WhoisNameServersFromDatabase = " + std::string(key)),
                port, {}, MariaDb::ClientEnv());
  // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(server.started());
  // The row is stored as signed.test, so the mixed-case query also needs the name folded before
  // the lookup.
  return Exchange(port, "Signed.TEST\r\n");
}

// Puts the same whois row into two databases, one with the registry tables and one without, and
// compares three replies: key off, key on, and key on without the tables. The first is the
// baseline for the other two.
TEST(RegistryWhoisTest, NameServersFromTheDatabase) {
  ASSERT_TRUE(MariaDb::Start());
  ASSERT_TRUE(MariaDb::CreateRegistryDatabase(kDatabase));
  ASSERT_TRUE(MariaDb::Sql(std::string("USE ") + kDatabase + ";" + kRows));
  // No USE here, so this row goes to the default database, which the last Reply names as whois.
  // The DELETE first clears rows left there, and the values must stay those of kRows or the final
  // comparison fails.
  ASSERT_TRUE(MariaDb::Sql(
      "DELETE FROM whois; INSERT INTO whois (domain_name, rname, temail) VALUES ('signed.test', "
      "'Signed Owner', 't@x');"));

  const std::string off = Reply(kDatabase, "0");
  EXPECT_EQ(std::count(off.begin(), off.end(), '\n'), 46);
  EXPECT_TRUE(off.ends_with("Tech Email: t@x\n")) << off;
  const std::string on = Reply(kDatabase, "1");
  // ASSERT, because substr() below throws when `on` is shorter than `off`. The prefix check also
  // proves that the new lines are appended and nothing before them changes.
  ASSERT_TRUE(on.starts_with(off)) << on;
  // The rows were inserted in the order 4, 1, 3, 2 and come out by position. Four hosts fill four
  // lines and the other six of the ten are printed with an empty value, so the number of lines
  // stays fixed.
  EXPECT_EQ(on.substr(off.size()),
            "Name Server: ns1.signed.test\nName Server: ns2.signed.test\n"
            "Name Server: ns3.other.test\nName Server: ns4.other.test\n"
            "Name Server: \nName Server: \nName Server: \nName Server: \nName Server: \n"
            "Name Server: \n");
  // The database of before, without the tables: the reply of before.
  EXPECT_EQ(Reply("whois", "1"), off);

  // Also empties the default database's whois table, which the test filled beside its own
  // database.
  ASSERT_TRUE(MariaDb::Sql(std::string("DROP DATABASE ") + kDatabase + "; DELETE FROM whois;"));
}

using json = nlohmann::json;

// Read by the shared server and by the gTLD server of the last test. The tests only query it, so
// they do not depend on each other's order for its rows.
constexpr const char* kRdapDatabase = "whois_registry_rdap";

// A signed domain with four name servers (each with glue), two EPP status
// values and a registrar with its abuse contact; three more domains for
// the searches, one of them in the file as well, and one only in the file.
const char* kRdapRows = R"sql(
INSERT INTO whois (domain_name, rname, remail, temail) VALUES
  ('signed.test', 'Signed Owner', 'owner@x', 't@x'), ('ab1.test', 'A', '', ''),
  ('ab2.test', 'B', '', ''), ('ab3.test', 'C', '', '');
INSERT INTO rdap_domain VALUES
  ('signed.test', 'D1-TEST', 'clientTransferProhibited serverDeleteProhibited', 'R1', 1),
  ('ab1.test', 'D2-TEST', 'ok', 'R2', 0), ('ab2.test', 'D3-TEST', 'pendingDelete', 'R1', 0);
INSERT INTO rdap_host VALUES ('ns1.signed.test', 'H1-TEST', 'ok linked'),
  ('ns2.signed.test', 'H2-TEST', 'linked'), ('ns3.other.test', 'H3-TEST', 'ok'),
  ('ns4.other.test', 'H4-TEST', 'serverDeleteProhibited');
INSERT INTO rdap_host_address VALUES ('ns1.signed.test', '192.0.2.1'),
  ('ns1.signed.test', '2001:db8::1'), ('ns2.signed.test', '192.0.2.2'),
  ('ns3.other.test', '192.0.2.3'), ('ns4.other.test', '2001:db8::4');
INSERT INTO rdap_domain_host VALUES ('signed.test', 1, 'ns1.signed.test'),
  ('signed.test', 2, 'ns2.signed.test'), ('signed.test', 3, 'ns3.other.test'),
  ('signed.test', 4, 'ns4.other.test'), ('ab1.test', 1, 'ns3.other.test'),
  ('ab2.test', 1, 'ns3.other.test');
INSERT INTO rdap_registrar VALUES
  ('R1', 'Example Registrar', 9999, 'https://registrar.example/',
   'https://rdap.registrar.example/', 'whois.registrar.example', 'abuse@registrar.example',
   '+1.5555550100'),
  ('R2', 'EXAMPLE Registrar Two', 9998, NULL, NULL, NULL, NULL, NULL);
INSERT INTO rdap_ds VALUES ('signed.test', 12345, 13, 2,
  '2BB183AF5F22588179A53B0A98631FAD1A292118FDE9A3E6A3C4A1C6B9F3B7D9');
)sql";

// ab1.test is in the database too and must not be found twice. ab4.test exists only here, with its
// own handle and status, and its name server has no rdap_host row.
const char* kRdapSections =
    "[ab1.test]\nrName = File Copy\n\n[ab4.test]\nrName = D\nHandle = F4-TEST\n"
    "Status = clientHold\nns1 = ns.file-only.test\n";

// One server for every case: RdapSearchLimit 2, RateLimit 5 per address,
// contacts redacted, an access log.
class RegistryRdapTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Because the server is shared, tokens spent in one test stay spent in
  // the next; the tests therefore ask from different 127.0.0.x addresses. A new test needs
  // addresses that no other uses: 2, 4 to 7, 10 to 14, 20 to 26 and 30 to 39 are taken.
  static void SetUpTestSuite() {
    ASSERT_TRUE(MariaDb::Start());
    ASSERT_TRUE(MariaDb::CreateRegistryDatabase(kRdapDatabase));
    ASSERT_TRUE(MariaDb::Sql(std::string("USE ") + kRdapDatabase + ";" + kRdapRows));
    port_ = FreePort();
    rdap_ = FreePort();
    server_ = std::make_unique<Server>(
        DaemonConfig(port_,
                     MariaDb::DaemonKeys("", kRdapDatabase) +
                         "RdapPort = " + std::to_string(rdap_) +
                         "\nRdapBind = 127.0.0.1\nRdapSearchLimit = 2\nRateLimit = 5\n"
                         "RedactContacts = 1\nRdapBaseUrl = https://rdap.example/\n"
                         "AccessLog = access.log\n",
                     kRdapSections),
        port_, std::vector<std::string>{}, MariaDb::ClientEnv());
    ASSERT_TRUE(server_->started());
    // The RDAP port is waited for separately, as the first Get must not meet a closed port.
    ASSERT_TRUE(WaitListening(rdap_));
  }
  // The daemon is stopped before its database goes. IF EXISTS keeps the drop from failing when the
  // setup ended before creating it.
  static void TearDownTestSuite() {
    server_.reset();
    MariaDb::Sql(std::string("DROP DATABASE IF EXISTS ") + kRdapDatabase);
  }

  // GET (or HEAD) `path` from the source address `source`, each with its
  // own tokens.
  static Http Get(const std::string& path, const std::string& source = "127.0.0.1",
                  bool head = false) {
    return Curl(std::string(head ? "-I " : "") + "--interface " + source +
                " 'http://127.0.0.1:" + std::to_string(rdap_) + path + "'");
  }
  // With exceptions off, a body that is no JSON gives a discarded value, for which contains() and
  // is_object() are false.
  static json Body(const Http& http) { return json::parse(http.body, nullptr, false); }
  // Whether the access log has a line with `key`, `outcome` and `status`.
  static bool Logged(const std::string& key, const std::string& outcome, int status) {
    // Polls and rereads the whole log, since the line may be written after the client already has
    // its response.
    return WaitUntil([&] {
      for (const std::string& line : Lines(ReadFile(server_->dir().File("access.log")))) {
        // A last line that is only half written parses to a discarded value; is_object() below
        // skips it and the next poll reads it again.
        const json entry = json::parse(line, nullptr, false);
        // The three values have to meet in one entry. value() supplies a default for a missing
        // member, so entries of another shape simply do not match.
        if (entry.is_object() && entry.value("key", "") == key &&
            entry.value("outcome", "") == outcome && entry.value("status", 0) == status)
          return true;
      }
      return false;
    });
  }
  // Splits at newlines and adds no empty item for a final one: "a\nb\n" and "a\nb" both give a and
  // b, and an empty text gives nothing. Empty lines in between are kept.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      // Without this break, npos + 1 would wrap to 0 and the loop would start over from the
      // beginning of the text.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  // Static because SetUpTestSuite fills them before any test object exists; gtest makes a new
  // object for each test.
  static inline uint16_t port_ = 0, rdap_ = 0;
  static inline std::unique_ptr<Server> server_;
};

TEST_F(RegistryRdapTest, DomainNameserverAndEntity) {
  const Http http = Get("/domain/signed.test", "127.0.0.2");
  ASSERT_EQ(http.status, 200) << http.body;
  const json domain = Body(http);
  EXPECT_EQ(domain["handle"], "D1-TEST");
  // The space-separated EPP values of the row become the RFC 8056 phrases, in the same order.
  EXPECT_EQ(domain["status"],
            json::array({"client transfer prohibited", "server delete prohibited"}));
  ASSERT_EQ(domain["nameservers"].size(), 4u) << domain.dump();
  // Compares the whole object, so an additional member would fail too. The stored 'ok linked'
  // becomes active and associated, and the host's two address rows are sorted into v4 and v6.
  EXPECT_EQ(domain["nameservers"][0],
            json::parse(R"({"objectClassName":"nameserver","handle":"H1-TEST",
              "ldhName":"ns1.signed.test","status":["active","associated"],
              "ipAddresses":{"v4":["192.0.2.1"],"v6":["2001:db8::1"]}})"));
  EXPECT_EQ(domain["nameservers"][3]["ldhName"], "ns4.other.test");
  EXPECT_EQ(domain["nameservers"][3]["ipAddresses"]["v6"], json::array({"2001:db8::4"}));
  EXPECT_EQ(domain["secureDNS"],
            json::parse(R"({"delegationSigned":true,"dsData":[{"keyTag":12345,"algorithm":13,
              "digest":"2BB183AF5F22588179A53B0A98631FAD1A292118FDE9A3E6A3C4A1C6B9F3B7D9",
              "digestType":2}]})"));
  // The registrar, untouched by redaction; the registrant's name is not.
  json registrar;
  // Finds the registrar by its role, so the order of the entities does not matter. The value stays
  // null if there is none, and the ASSERT stops the test before it is indexed.
  for (const json& entity : domain["entities"])
    if (entity["roles"][0] == "registrar") registrar = entity;
  ASSERT_FALSE(registrar.is_null()) << domain.dump();
  // Without a profile the handle is the registrar's key in the table; under the gTLD profile,
  // tested below, it is the IANA ID 9999.
  EXPECT_EQ(registrar["handle"], "R1");
  EXPECT_EQ(registrar["publicIds"],
            json::parse(R"([{"type":"IANA Registrar ID","identifier":"9999"}])"));
  // The second element of vcardArray is the list of properties; its first entry is the version, so
  // fn is at index 1.
  EXPECT_EQ(registrar["vcardArray"][1][1], json::parse(R"(["fn",{},"text","Example Registrar"])"));
  const json abuse = registrar["entities"][0];
  EXPECT_EQ(abuse["roles"], json::array({"abuse"}));
  // The stored +1.5555550100 is shown as a tel: URI.
  EXPECT_NE(abuse["vcardArray"].dump().find("tel:+1.5555550100"), std::string::npos);
  EXPECT_NE(abuse["vcardArray"].dump().find("abuse@registrar.example"), std::string::npos);
  EXPECT_NE(domain.dump().find("\"rel\":\"related\""), std::string::npos);
  // The registrar's stored base URL, which ends in a slash, followed by domain/ and the name.
  EXPECT_NE(domain.dump().find("https://rdap.registrar.example/domain/signed.test"),
            std::string::npos);
  // Searches the whole serialized answer, so redacted data fails the test in whatever member it
  // turns up.
  EXPECT_EQ(domain.dump().find("Signed Owner"), std::string::npos);
  EXPECT_EQ(domain.dump().find("owner@x"), std::string::npos);

  // Upper case and the final dot are dropped before the lookup; the self link and the log entry
  // checked below both carry the normalized name.
  const json ns = Body(Get("/nameserver/NS1.signed.test.", "127.0.0.2"));
  EXPECT_EQ(ns["objectClassName"], "nameserver");
  EXPECT_EQ(ns["handle"], "H1-TEST");
  EXPECT_EQ(ns["ipAddresses"]["v4"], json::array({"192.0.2.1"}));
  // Links are built from RdapBaseUrl, not from the address and port that were asked.
  EXPECT_EQ(ns["links"][0]["href"], "https://rdap.example/nameserver/ns1.signed.test");
  // A host only a file record names: its name alone.
  const json file_ns = Body(Get("/nameserver/ns.file-only.test", "127.0.0.2"));
  EXPECT_EQ(file_ns["ldhName"], "ns.file-only.test");
  // The name is known from the ns1 line of ab4.test alone, so there is no registry handle to show.
  EXPECT_FALSE(file_ns.contains("handle")) << file_ns.dump();
  const json entity = Body(Get("/entity/R1", "127.0.0.2"));
  EXPECT_EQ(entity["roles"], json::array({"registrar"}));
  EXPECT_EQ(entity["publicIds"][0]["identifier"], "9999");
  EXPECT_EQ(entity["rdapConformance"], json::array({"rdap_level_0"}));

  const struct {
    std::string path;
    int status;
  } statuses[] = {
      {"/nameserver/ns9.signed.test", 404},
      {"/entity/R9", 404},
      {"/entity/D1-TEST", 404},  // a domain's handle is no entity
      {"/nameserver/a..b", 400},
      {"/entity/", 400},
  };
  int source = 10;
  for (const auto& c : statuses) {
    const std::string from = "127.0.0." + std::to_string(source++);
    EXPECT_EQ(Get(c.path, from).status, c.status) << c.path;
    EXPECT_EQ(Get(c.path, from, true).status, c.status) << "HEAD " << c.path;
  }
  EXPECT_EQ(Get("/nameserver/ns1.signed.test", "127.0.0.2", true).status, 200);
  // Each lookup is a line of the access log, with its key and outcome.
  EXPECT_TRUE(Logged("ns1.signed.test", "database", 200));
  EXPECT_TRUE(Logged("ns.file-only.test", "file", 200));
  EXPECT_TRUE(Logged("R1", "database", 200));
  EXPECT_TRUE(Logged("R9", "not_found", 404));
}

TEST_F(RegistryRdapTest, SearchesPageAndTakeATokenPerResult) {
  // ab1 and ab2 from the database, then ab3, then ab4 from the file (ab1's
  // file copy is no second result); two a page.
  std::vector<std::string> names;
  std::string next = "/domains?name=AB*";
  // Four names at two a page need two pages. The limit of three ends the loop even if the links
  // never do.
  for (int page = 0; page < 3 && !next.empty(); ++page) {
    const Http http = Get(next, "127.0.0.4");
    ASSERT_EQ(http.status, 200) << next << ": " << http.body;
    const json body = Body(http);
    for (const json& hit : body["domainSearchResults"]) {
      names.push_back(hit["ldhName"]);
      EXPECT_EQ(hit["links"][0]["rel"], "self");
      EXPECT_FALSE(hit.contains("entities")) << hit.dump();
    }
    // Cleared first, so that a page without a paging link ends the loop.
    next.clear();
    // Both contains() checks come before the indexing, because [] on a const json needs the key to
    // exist.
    if (body.contains("paging_metadata") && body["paging_metadata"].contains("links")) {
      EXPECT_NE(std::find(body["rdapConformance"].begin(), body["rdapConformance"].end(), "paging"),
                body["rdapConformance"].end());
      // The link names the public host from RdapBaseUrl, which is not the server under test. Only
      // the host part is cut off, so `next` keeps its leading slash and the cursor and can be
      // passed to Get.
      const std::string href = body["paging_metadata"]["links"][0]["href"];
      ASSERT_TRUE(href.starts_with("https://rdap.example/domains?name=")) << href;
      next = href.substr(std::string("https://rdap.example").size());
    }
  }
  // Exact equality checks the order, the merge of database and file, and that ab1.test appears
  // once.
  EXPECT_EQ(names, (std::vector<std::string>{"ab1.test", "ab2.test", "ab3.test", "ab4.test"}));

  const json first = Body(Get("/domains?name=ab*", "127.0.0.5"));
  // D2-TEST is the database's handle, so the database record wins over the file's copy of
  // ab1.test.
  EXPECT_EQ(first["domainSearchResults"][0]["handle"], "D2-TEST");
  EXPECT_EQ(first["domainSearchResults"][0]["status"], json::array({"active"}));
  EXPECT_EQ(first["domainSearchResults"][1]["status"], json::array({"pending delete"}));
  // Five tokens: two pages of two, then one token left: a page of one.
  EXPECT_EQ(Get("/domains?name=ab*", "127.0.0.5").status, 200);
  const json third = Body(Get("/domains?name=ab*", "127.0.0.5"));
  // The page shrinks to what the tokens can pay for: 5 - 2 - 2 leaves 1. Only with no token left
  // does the next request get 429.
  EXPECT_EQ(third["domainSearchResults"].size(), 1u) << third.dump();
  EXPECT_EQ(Get("/domains?name=ab*", "127.0.0.5").status, 429);
  // A search is logged under its path and query as sent, without lower-casing; hence ab* here and
  // AB* in the next line. Refused requests are logged as well.
  EXPECT_TRUE(Logged("domains?name=ab*", "rate_limited", 429));
  EXPECT_TRUE(Logged("domains?name=AB*", "database", 200));

  const json by_ns = Body(Get("/domains?nsLdhName=ns3.other.test", "127.0.0.6"));
  // Three domains use ns3.other.test, but RdapSearchLimit cuts the page to two; in name order
  // signed.test would be the third.
  ASSERT_EQ(by_ns["domainSearchResults"].size(), 2u);
  EXPECT_EQ(by_ns["domainSearchResults"][0]["ldhName"], "ab1.test");
  const json by_ip = Body(Get("/domains?nsIp=192.0.2.1", "127.0.0.6"));
  // Goes from the address to its host, ns1.signed.test, and from there to the domain delegated to
  // it.
  EXPECT_EQ(by_ip["domainSearchResults"][0]["ldhName"], "signed.test");
  const json hosts = Body(Get("/nameservers?name=ns1.sig*", "127.0.0.6"));
  EXPECT_EQ(hosts["nameserverSearchResults"][0]["handle"], "H1-TEST");
  // The address is stored as 2001:db8::4. Another spelling of it has to match, so the comparison
  // cannot be one of plain text.
  const json by_address = Body(Get("/nameservers?ip=2001:DB8:0::4", "127.0.0.6"));
  EXPECT_EQ(by_address["nameserverSearchResults"][0]["ldhName"], "ns4.other.test");
  const json registrars = Body(Get("/entities?fn=example%20reg*", "127.0.0.7"));
  // Matches Example Registrar and EXAMPLE Registrar Two, so case is ignored and %20 is decoded to
  // a space.
  ASSERT_EQ(registrars["entitySearchResults"].size(), 2u) << registrars.dump();
  EXPECT_EQ(registrars["entitySearchResults"][0]["roles"], json::array({"registrar"}));

  // One letter before the star is refused while the two of ab* are accepted. A valid search that
  // finds nothing is a 200 with no results, not a 404.
  const struct {
    std::string path;
    int status;
  } statuses[] = {
      {"/domains?name=a*", 400},
      {"/domains?name=*b", 400},
      {"/domains?nsIp=not-an-ip", 400},
      {"/domains", 400},
      {"/domains?name=ab*&cursor=zz", 400},
      {"/entities?handle=R*", 501},
      {"/domains?name=zz*", 200},
  };
  int source = 20;
  for (const auto& c : statuses)
    EXPECT_EQ(Get(c.path, "127.0.0." + std::to_string(source++)).status, c.status) << c.path;
}

// The conformance checks that need a registry's data, on the fully filled
// domain under the gTLD profile, and every new response type against its
// schema (tests/conformance/schemas).
TEST_F(RegistryRdapTest, ProfileChecksOfAFullyFilledDomainAndSchemas) {
  const uint16_t port = FreePort(), rdap = FreePort();
  // A second daemon on the same database, because the profile is a setting of the whole server and
  // the shared one runs without it. It is gone at the end of the test, before the suite drops the
  // database.
  Server gtld(
      DaemonConfig(port,
                   MariaDb::DaemonKeys("", kRdapDatabase) + "RdapPort = " + std::to_string(rdap) +
                       "\nRdapBind = 127.0.0.1\nRdapSearchLimit = 2\n"
                       "RdapProfile = gtld\nRdapTermsUrl = https://registry.example/terms\n"
                       "RedactContacts = 1\nRdapBaseUrl = https://rdap.example/\n",
                   kRdapSections),
      port, {}, MariaDb::ClientEnv());
  ASSERT_TRUE(gtld.started());
  ASSERT_TRUE(WaitListening(rdap));
  // Asks the gTLD server at `rdap`; the fixture's Get asks the shared one at `rdap_`. The two are
  // easily confused.
  const auto get = [rdap](const std::string& path) {
    return Curl("'http://127.0.0.1:" + std::to_string(rdap) + path + "'");
  };
  const Http found = get("/domain/signed.test");
  ASSERT_EQ(found.status, 200) << found.body;
  const json domain = Body(found);
  json registrar, abuse;
  for (const json& entity : domain["entities"])
    if (entity["roles"] == json::array({"registrar"})) registrar = entity;
  // contains() is false on null, so a missing registrar leaves `abuse` null as well.
  if (registrar.contains("entities")) abuse = registrar["entities"][0];
  // A property is an array of name, parameters, type and value, so index 3 is the value. An empty
  // value counts as missing.
  const auto has_property = [](const json& entity, const std::string& name) {
    for (const json& property : entity["vcardArray"][1])
      if (property[0] == name && property[3] != "") return true;
    return false;
  };
  const json& links = domain["links"];
  // The conditions are evaluated while the table is built; the loop after it only reports them,
  // with the section each belongs to. With EXPECT one run shows all that fail.
  const struct {
    std::string section, expectation;
    bool holds;
  } checks[] = {
      {"RP 2.2", "the domain's handle", domain.value("handle", "") == "D1-TEST"},
      {"RP 2.6.1", "the domain's status, RFC 8056 values",
       domain["status"] == json::array({"client transfer prohibited", "server delete prohibited"})},
      {"RP 2.4.1", "a registrar entity with its name", has_property(registrar, "fn")},
      {"RP 2.4.2", "the registrar's handle is its IANA ID, in publicIds as 'IANA Registrar ID'",
       registrar.value("handle", "") == "9999" &&
           registrar["publicIds"] ==
               json::parse(R"([{"type":"IANA Registrar ID","identifier":"9999"}])")},
      {"RP 2.4.5", "an abuse entity with tel and email",
       abuse["roles"] == json::array({"abuse"}) && has_property(abuse, "tel") &&
           has_property(abuse, "email")},
      {"RP 2.4.6", "a related link to the registrar's RDAP record of the name",
       links.size() == 2 && links[1]["rel"] == "related" &&
           links[1]["href"] == "https://rdap.registrar.example/domain/signed.test" &&
           links[1]["type"] == "application/rdap+json"},
      {"RP 2.9", "every name server with its handle and status",
       std::all_of(domain["nameservers"].begin(), domain["nameservers"].end(),
                   [](const json& ns) { return ns.contains("handle") && ns.contains("status"); })},
      {"RFC 9083 5.3", "secureDNS: a signed delegation with its DS data",
       domain["secureDNS"]["delegationSigned"] == true &&
           domain["secureDNS"]["dsData"].size() == 1},
  };
  for (const auto& check : checks)
    EXPECT_TRUE(check.holds) << check.section << ": " << check.expectation << "\n" << domain.dump();

  // Starts with the body from the gTLD server. The loop adds those of the shared server, error
  // responses included, and one call then validates the whole list.
  std::vector<SchemaCase> cases = {{"gtld domain", "domain", found.body}};
  const struct {
    std::string name, schema, path;
  } asked[] = {
      {"domain", "domain", "/domain/signed.test"},
      {"file domain", "domain", "/domain/ab4.test"},
      {"nameserver", "nameserver", "/nameserver/ns1.signed.test"},
      {"entity", "entity", "/entity/R1"},
      {"first page", "search", "/domains?name=ab*"},
      {"empty page", "search", "/domains?name=zz*"},
      {"name servers", "search", "/nameservers?ip=192.0.2.3"},
      {"registrars", "search", "/entities?fn=Example*"},
      {"404", "error", "/entity/R9"},
      {"400", "error", "/domains?name=a*"},
  };
  int source = 30;
  for (const auto& a : asked) {
    const Http http = Get(a.path, "127.0.0." + std::to_string(source++));
    // The status is not compared with 200, as two of the paths are meant to fail; 0 means that no
    // HTTP response came back.
    EXPECT_NE(http.status, 0) << a.path;
    cases.push_back({a.name, a.schema, http.body});
  }
  // An empty string means that the body fits its schema; otherwise the failure prints the errors
  // under the case's name.
  for (const auto& [name, errors] : SchemaErrors(cases)) EXPECT_EQ(errors, "") << name;
}

}  // namespace
}  // namespace vireod::testing
