// QueryPath's RDAP lookups beside domains: name servers, registrars and
// searches, each with its own Debug entry, counted by outcome and object.
#include "query/query_path.h"

#include <gtest/gtest.h>

#include "lookup/fake_database.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::FakeDatabase;
using testing::TempDir;

// Sets up a RecordFinder over a configuration file and a fake database, with a log file and
// metrics that the tests read back. Members are built in the order of declaration: log_ needs the
// path from dir_, and logger_ needs log_.
class QueryPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ns1.file.test appears only here, as a name server of ab1.test, so finding it proves that the
    // file was used. Both domains begin with "ab", which gives a search two matches to page
    // through.
    testing::WriteFile(dir_.File("vireod.conf"),
                       "[Daemon]\n[ab1.test]\nrName = Private Person\nns1 = ns1.file.test\n"
                       "[ab2.test]\nrEmail = private@ab2.test\n");
    settings_.use_mysql = true;
    settings_.log_level = 2;
    settings_.config_path = dir_.File("vireod.conf");
    auto database = std::make_unique<FakeDatabase>();
    Nameserver nameserver;
    nameserver.stored = "ns1.db.test";
    nameserver.name = {"ns1.db.test", ""};
    database->SetNameserver("ns1.db.test", nameserver);
    Registrar registrar;
    registrar.handle = "R-1";
    database->SetRegistrar("R-1", registrar);
    // Taken before the move below, which leaves the unique_ptr empty; it lets a test change the
    // fake's answers once the finder has it.
    database_ = database.get();
    finder_ = std::make_unique<RecordFinder>(settings_, logger_, std::move(database));
  }
  // Paths made in one test share finder, log and metrics, so their entries and counts add up.
  QueryPath Path(size_t search_limit) {
    return QueryPath(*finder_, metrics_, logger_, RedactionPolicy{true, "REDACTED", ""},
                     search_limit);
  }
  size_t Logged(const std::string& message) { return testing::CountLog(log_.FileName(), message); }
  // The value of one sample, or -1 if it is not there, which keeps a missing sample apart from a
  // zero. The newline before and the space after make the match cover the whole name with its
  // labels; the 2 skips both, and stod stops at the end of the number.
  double Count(const std::string& sample) {
    const std::string text = metrics_.Render({});
    const size_t at = text.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + sample.size() + 2));
  }

  TempDir dir_;
  Settings settings_;
  EventLog log_{dir_.File("vireod.log")};
  Logger logger_{log_, "vireod"};
  Metrics metrics_;
  FakeDatabase* database_ = nullptr;
  std::unique_ptr<RecordFinder> finder_;
};

TEST_F(QueryPathTest, LookupsAndTheirEntries) {
  QueryPath path = Path(5);
  // A Start call returns a result only if it can answer at once. ASSERT_FALSE checks that it did
  // not, so the answer has to come from the matching Finish. One pending is enough because each
  // lookup is finished before the next starts.
  PendingLookup pending;
  // Without a record cache the database is asked on a lookup thread.
  ASSERT_FALSE(path.StartNameserver({"ns1.db.test", ""}, &pending, "RDAP request from x"));
  EXPECT_EQ(pending.kind, LookupKind::kNameserver);
  NameserverLookup ns = path.FinishNameserver(pending);
  ASSERT_TRUE(ns.nameserver);
  EXPECT_EQ(ns.source, Record::Source::kDatabase);
  ASSERT_FALSE(path.StartNameserver({"ns1.file.test", ""}, &pending));
  ns = path.FinishNameserver(pending);
  ASSERT_TRUE(ns.nameserver);
  EXPECT_EQ(ns.source, Record::Source::kConfigFile);
  ASSERT_FALSE(path.StartNameserver({"ns9.nowhere.test", ""}, &pending));
  EXPECT_FALSE(path.FinishNameserver(pending).nameserver);

  ASSERT_FALSE(path.StartEntity("R-1", &pending));
  EXPECT_EQ(pending.kind, LookupKind::kEntity);
  EXPECT_TRUE(path.FinishEntity(pending).registrar);
  // Written raw, the line feed would split the log entry in two.
  ASSERT_FALSE(path.StartEntity("R-\n2", &pending));
  EXPECT_FALSE(path.FinishEntity(pending).registrar);

  EXPECT_EQ(Logged("Requested nameserver ns1.db.test"), 1u);
  EXPECT_EQ(Logged("RDAP request from x"), 1u);
  EXPECT_EQ(Logged("Requested nameserver ns1.file.test"), 1u);
  EXPECT_EQ(Logged("Requested entity R-1"), 1u);
  EXPECT_EQ(Logged("Requested entity R-\\x0a2"), 1u);  // client text, escaped
  // Five lookups so far: ns1.db.test and R-1 from the database, ns1.file.test from the file,
  // ns9.nowhere.test and the odd handle not found. By object they are 3 and 2.
  EXPECT_EQ(Count("vireod_queries_total{protocol=\"rdap\",outcome=\"database\"}"), 2);
  EXPECT_EQ(Count("vireod_queries_total{protocol=\"rdap\",outcome=\"file\"}"), 1);
  EXPECT_EQ(Count("vireod_queries_total{protocol=\"rdap\",outcome=\"not_found\"}"), 2);
  EXPECT_EQ(Count("vireod_rdap_lookups_total{object=\"nameserver\"}"), 3);
  EXPECT_EQ(Count("vireod_rdap_lookups_total{object=\"entity\"}"), 2);

  // A database that cannot be asked: 503, never 404.
  database_->SetFailure(DatabaseOutcome::kConnectFailed);
  // The same keys were found above, so the failure alone changes the answer.
  ASSERT_FALSE(path.StartEntity("R-1", &pending));
  EXPECT_TRUE(path.FinishEntity(pending).Unavailable());
  ASSERT_FALSE(path.StartNameserver({"ns1.db.test", ""}, &pending));
  EXPECT_TRUE(path.FinishNameserver(pending).Unavailable());
  EXPECT_EQ(Count("vireod_queries_total{protocol=\"rdap\",outcome=\"unavailable\"}"), 2);
}

TEST_F(QueryPathTest, Searches) {
  // A search limit of 0 turns searches off: Start itself returns the refusal, whatever limit the
  // request names, and there is nothing to finish.
  QueryPath off = Path(0);
  PendingLookup pending;
  const std::optional<SearchResult> refused =
      off.StartSearch({SearchKind::kDomainsByName, "ab*", {}, 5}, &pending);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, SearchStatus::kOff);

  QueryPath path = Path(5);
  // A page of one hit stops at ab1.test although ab2.test matches too, so the result carries a
  // cursor. Handed back in the next request, it resumes after ab1.test; an empty cursor marks the
  // last page.
  ASSERT_FALSE(path.StartSearch({SearchKind::kDomainsByName, "ab*", {}, 1}, &pending));
  EXPECT_EQ(pending.kind, LookupKind::kSearch);
  SearchResult result = path.FinishSearch(pending);
  ASSERT_EQ(result.status, SearchStatus::kDone);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].name.ldh, "ab1.test");
  ASSERT_FALSE(result.next_cursor.empty());
  ASSERT_FALSE(
      path.StartSearch({SearchKind::kDomainsByName, "ab*", result.next_cursor, 10}, &pending));
  result = path.FinishSearch(pending);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].name.ldh, "ab2.test");
  EXPECT_TRUE(result.next_cursor.empty());
  // With RedactContacts on, a result holds nothing personal to redact: its
  // name, handle and status.
  EXPECT_EQ(result.hits[0].handle, "");

  // One letter before the star is too little, where the two of "ab*" were enough. Unlike the
  // refusal above, this one comes from Finish.
  ASSERT_FALSE(path.StartSearch({SearchKind::kDomainsByName, "a*", {}, 1}, &pending));
  result = path.FinishSearch(pending);
  EXPECT_EQ(result.status, SearchStatus::kBadRequest);

  // The three entries for "ab*" include the search refused while searches were off. Of the four
  // searches started, three are counted as lookups; the two pages gave one hit each, hence 2
  // results.
  EXPECT_EQ(Logged("Requested search domains?name=ab*"), 3u);
  EXPECT_EQ(Logged("Requested search domains?name=a*"), 1u);
  EXPECT_EQ(Count("vireod_rdap_lookups_total{object=\"search\"}"), 3);
  EXPECT_EQ(Count("vireod_rdap_search_results_total"), 2);
  EXPECT_EQ(Count("vireod_queries_total{protocol=\"rdap\",outcome=\"file\"}"), 2);
}

}  // namespace
}  // namespace vireod
