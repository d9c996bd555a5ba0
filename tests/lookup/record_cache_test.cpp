#include "lookup/record_cache.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lookup/fake_database.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;
using testing::FakeDatabase;
using testing::ManualClock;
using testing::WaitUntil;

constexpr size_t kMiB = 1 << 20;

struct Found {
  DatabaseOutcome outcome;
  std::string rname;  // of the record; empty without one
  std::string host;   // that answered, or failed
  bool cached = false;
};

Found Ask(RecordDatabase& database, std::string_view key) {
  Record record;
  DatabaseSource source;
  const DatabaseOutcome outcome = database.Find(key, &record, &source);
  return {outcome, record.values.size() > 4 ? record.values[4] : "", source.host, source.cached};
}

// Records and "no row" alike are kept for the lifetime, counted from the
// question; the database's changes show once it is over.
TEST(RecordCacheTest, AnswersAreKeptForTheirLifetime) {
  FakeDatabase database;
  ManualClock clock;
  RecordCache cache(database, 10s, kMiB, clock.Function());
  database.SetRow("a.test", "Old");

  const Found asked = Ask(cache, "a.test");
  EXPECT_EQ(asked.rname, "Old");
  EXPECT_FALSE(asked.cached);
  EXPECT_EQ(Ask(cache, "b.test").outcome, DatabaseOutcome::kNoRecord);
  EXPECT_EQ(database.Calls(), 2);

  database.SetRow("a.test", "New");
  database.SetRow("b.test", "Registered");
  clock.Advance(10s - 1ns);
  // Kept with the server that gave them.
  const Found kept = Ask(cache, "a.test");
  EXPECT_EQ(kept.rname, "Old");
  EXPECT_TRUE(kept.cached);
  EXPECT_EQ(kept.host, FakeDatabase::kAnsweringHost);
  const Found kept_none = Ask(cache, "b.test");
  EXPECT_EQ(kept_none.outcome, DatabaseOutcome::kNoRecord);
  EXPECT_EQ(kept_none.host, FakeDatabase::kAnsweringHost);
  EXPECT_EQ(database.Calls(), 2);

  clock.Advance(1ns);
  EXPECT_EQ(Ask(cache, "a.test").rname, "New");
  const Found b = Ask(cache, "b.test");
  EXPECT_EQ(b.outcome, DatabaseOutcome::kFound);
  EXPECT_EQ(b.rname, "Registered");
  EXPECT_EQ(Ask(cache, "a.test").rname, "New");
  EXPECT_EQ(database.Calls(), 4);

  const RecordCache::Stats stats = cache.GetStats();
  EXPECT_EQ(stats.hits, 3u);
  EXPECT_EQ(stats.misses, 4u);
  EXPECT_EQ(stats.entries, 2u);
  const Record a = testing::DatabaseRecord("a.test", "New");
  const Record b_row = testing::DatabaseRecord("b.test", "Registered");
  EXPECT_EQ(stats.bytes, RecordCache::Cost("a.test", &a) + RecordCache::Cost("b.test", &b_row));
}

// A kept answer is the record itself: every value, byte for byte.
TEST(RecordCacheTest, AKeptRecordIsTheWholeRecord) {
  FakeDatabase database;
  RecordCache cache(database, 60s, kMiB);
  Record row = testing::DatabaseRecord("full.test", "Ana");
  for (size_t i = 1; i < kDatabaseFieldCount; ++i) row.values[i] += "v" + std::to_string(i);
  row.values[7] = std::string(3000, 'x');
  database.SetRecord("full.test", row);
  for (int i = 0; i < 2; ++i) {
    Record record;
    ASSERT_EQ(cache.Find("full.test", &record, nullptr), DatabaseOutcome::kFound);
    EXPECT_EQ(record.source, Record::Source::kDatabase);
    EXPECT_EQ(record.values, row.values);
  }
  EXPECT_EQ(database.Calls(), 1);
}

// A kept row is as recent as the question that fetched it; a row whose
// database said how recent it is (its replication lag known) keeps that.
TEST(RecordCacheTest, AKeptRecordIsAsRecentAsTheQuestionThatFetchedIt) {
  FakeDatabase database;
  RecordCache cache(database, 60s, kMiB);
  database.SetRecord("a.test", testing::DatabaseRecord("a.test", "Ana"));
  Record lagging = testing::DatabaseRecord("b.test", "Bo");
  lagging.data_as_of = std::chrono::system_clock::time_point(1700000000s);
  database.SetRecord("b.test", lagging);
  const auto before = std::chrono::system_clock::now();
  Record first, kept, b;
  ASSERT_EQ(cache.Find("a.test", &first, nullptr), DatabaseOutcome::kFound);
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(first.data_as_of, before);
  EXPECT_LE(first.data_as_of, after);
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cache.Find("a.test", &kept, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(kept.data_as_of, first.data_as_of);
  ASSERT_EQ(cache.Find("b.test", &b, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(b.data_as_of, lagging.data_as_of);
}

// A failure to ask is handed on, with the host that failed, and never
// kept: the next lookup asks again.
TEST(RecordCacheTest, FailuresAreNotKept) {
  for (const DatabaseOutcome failure :
       {DatabaseOutcome::kConnectFailed, DatabaseOutcome::kQueryFailed}) {
    FakeDatabase database;
    RecordCache cache(database, 60s, kMiB);
    database.SetRow("a.test", "Row");
    database.SetFailure(failure);
    for (int i = 0; i < 2; ++i) {
      const Found found = Ask(cache, "a.test");
      EXPECT_EQ(found.outcome, failure);
      EXPECT_EQ(found.host, FakeDatabase::kFailedHost);
      EXPECT_FALSE(found.cached);
    }
    EXPECT_EQ(database.Calls(), 2);
    EXPECT_EQ(cache.GetStats().entries, 0u);
    EXPECT_EQ(cache.GetStats().bytes, 0u);

    database.SetFailure(std::nullopt);
    EXPECT_EQ(Ask(cache, "a.test").rname, "Row");
    EXPECT_EQ(Ask(cache, "a.test").rname, "Row");
    EXPECT_EQ(database.Calls(), 3);
  }
}

// Identical lookups in flight at once cost one call, and all get its
// answer, a failure included; a lookup of another key meanwhile is not held
// up by them.
TEST(RecordCacheTest, IdenticalLookupsInFlightShareOneCall) {
  const std::optional<DatabaseOutcome> answers[] = {std::nullopt, DatabaseOutcome::kConnectFailed,
                                                    DatabaseOutcome::kQueryFailed};
  for (const std::optional<DatabaseOutcome>& failure : answers) {
    constexpr int kLookups = 8;
    FakeDatabase database;
    RecordCache cache(database, 60s, kMiB);
    database.SetRow("hot.test", "Hot");
    database.SetRow("other.test", "Other");
    database.SetFailure(failure);
    database.Hold("hot.test");

    std::vector<Found> found(kLookups);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { found[0] = Ask(cache, "hot.test"); });
    ASSERT_TRUE(WaitUntil([&] { return database.Calls() == 1; }));
    for (int i = 1; i < kLookups; ++i)
      threads.emplace_back([&, i] { found[static_cast<size_t>(i)] = Ask(cache, "hot.test"); });
    // Every other lookup has joined the call in flight (counted as it joins).
    const bool joined = WaitUntil([&] { return cache.GetStats().hits == kLookups - 1; });
    const Found other = Ask(cache, "other.test");
    database.Release("hot.test");
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(joined);

    EXPECT_EQ(other.outcome, failure.value_or(DatabaseOutcome::kFound));
    EXPECT_EQ(database.Calls(), 2);
    for (const Found& f : found) {
      EXPECT_EQ(f.outcome, failure.value_or(DatabaseOutcome::kFound));
      EXPECT_EQ(f.rname, failure ? "" : "Hot");
      EXPECT_EQ(f.host, failure ? FakeDatabase::kFailedHost : FakeDatabase::kAnsweringHost);
    }
    EXPECT_EQ(cache.GetStats().misses, 2u);
    // A failure shared is still not kept.
    Ask(cache, "hot.test");
    EXPECT_EQ(database.Calls(), failure ? 3 : 2);
  }
}

// A call that throws leaves nobody waiting: the lookups that joined it get
// a failure, the caller the exception, and nothing is kept.
TEST(RecordCacheTest, ACallThatThrowsWakesItsWaiters) {
  FakeDatabase database;
  RecordCache cache(database, 60s, kMiB);
  database.SetRow("hot.test", "Hot");
  database.SetThrows(true);
  database.Hold("hot.test");
  std::atomic<bool> thrown{false};
  std::thread first([&] {
    try {
      Ask(cache, "hot.test");
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return database.Calls() == 1; }));
  Found joined;
  std::thread second([&] { joined = Ask(cache, "hot.test"); });
  const bool waiting = WaitUntil([&] { return cache.GetStats().hits == 1; });
  database.Release("hot.test");
  first.join();
  second.join();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(joined.outcome, DatabaseOutcome::kQueryFailed);
  database.SetThrows(false);
  EXPECT_EQ(Ask(cache, "hot.test").rname, "Hot");
  EXPECT_EQ(database.Calls(), 2);
}

// However many answers come, the entries never cost more than the budget;
// the least recently used go first, and an answer larger than the whole
// budget is given but not kept.
TEST(RecordCacheTest, BytesStayWithinTheBudget) {
  FakeDatabase database;
  constexpr size_t kBudget = 64 * 1024;
  RecordCache cache(database, 60s, kBudget);
  const auto key = [](int i) { return "n" + std::to_string(i) + ".test"; };
  for (int i = 0; i < 500; ++i) {
    // Sizes vary, and every third name has no row.
    if (i % 3 != 0) database.SetRow(key(i), std::string(static_cast<size_t>(i * 7 % 900), 'r'));
    Ask(cache, key(i));
    Ask(cache, key(0));  // kept in use: never the least recently used
    ASSERT_LE(cache.GetStats().bytes, kBudget) << i;
  }
  const RecordCache::Stats full = cache.GetStats();
  EXPECT_GT(full.entries, 10u);
  EXPECT_LT(full.entries, 500u);
  EXPECT_GT(full.bytes, kBudget - 3000) << "room is made as needed, not more";
  EXPECT_EQ(database.Calls(), 500);  // n0.test always a hit after its first
  Ask(cache, key(499));              // the newest: still there
  EXPECT_EQ(database.Calls(), 500);
  Ask(cache, key(1));  // long gone
  EXPECT_EQ(database.Calls(), 501);

  Record huge = testing::DatabaseRecord("huge.test", std::string(kBudget, 'h'));
  database.SetRecord("huge.test", huge);
  ASSERT_GT(RecordCache::Cost("huge.test", &huge), kBudget);
  for (int i = 0; i < 2; ++i) {
    const Found found = Ask(cache, "huge.test");
    EXPECT_EQ(found.outcome, DatabaseOutcome::kFound);
    EXPECT_EQ(found.rname.size(), kBudget);
  }
  EXPECT_EQ(database.Calls(), 503);
  EXPECT_LE(cache.GetStats().bytes, kBudget);
  Ask(cache, key(0));
  EXPECT_EQ(database.Calls(), 503) << "the huge answer pushed nothing out";
}

// The cost of an entry: its key, its values, a std::string per value and
// the fixed overhead.
TEST(RecordCacheTest, Cost) {
  const Record record = testing::DatabaseRecord("k.test", "12345");
  EXPECT_EQ(RecordCache::Cost("k.test", nullptr), RecordCache::kEntryOverhead + 6);
  EXPECT_EQ(RecordCache::Cost("k.test", &record),
            RecordCache::kEntryOverhead + 6 + kDatabaseFieldCount * sizeof(std::string) + 6 + 5);
}

// Each kind of question has answers of its own, under the one budget; an
// entry's cost counts a record's registry data.
TEST(RecordCacheTest, KindsOfAnswersAreKeptApart) {
  FakeDatabase database;
  RecordCache cache(database, 60s, kMiB);
  Record row = testing::DatabaseRecord("a.test", "A");
  auto registry = std::make_shared<RegistryDomain>();
  registry->handle = "D1-TEST";
  registry->name_servers.resize(2);
  registry->name_servers[0].stored = "ns1.a.test";
  registry->name_servers[0].addresses = {"192.0.2.1"};
  row.registry = registry;
  database.SetRecord("a.test", row);
  Nameserver nameserver;
  nameserver.stored = "a.test";
  nameserver.handle = "H1-TEST";
  database.SetNameserver("a.test", nameserver);
  Registrar registrar;
  registrar.handle = "a.test";
  registrar.name = "A Registrar";
  database.SetRegistrar("a.test", registrar);

  for (int round = 0; round < 2; ++round) {
    Record record;
    ASSERT_EQ(cache.Find("a.test", &record, nullptr), DatabaseOutcome::kFound);
    ASSERT_EQ(cache.FindWithRegistry("a.test", &record, nullptr), DatabaseOutcome::kFound);
    ASSERT_TRUE(record.registry);
    EXPECT_EQ(record.registry->name_servers[0].addresses[0], "192.0.2.1");
    Nameserver ns;
    ASSERT_EQ(cache.FindNameserver("a.test", &ns, nullptr), DatabaseOutcome::kFound);
    EXPECT_EQ(ns.handle, "H1-TEST");
    Registrar r;
    ASSERT_EQ(cache.FindRegistrar("a.test", &r, nullptr), DatabaseOutcome::kFound);
    EXPECT_EQ(r.name, "A Registrar");
    EXPECT_EQ(cache.FindNameserver("b.test", &ns, nullptr), DatabaseOutcome::kNoRecord);
  }
  EXPECT_EQ(database.Calls(), 5);
  Nameserver ns;
  EXPECT_EQ(cache.TryKeptNameserver("a.test", &ns), DatabaseOutcome::kFound);
  EXPECT_EQ(cache.TryKeptNameserver("b.test", &ns), DatabaseOutcome::kNoRecord);
  EXPECT_EQ(cache.TryKeptNameserver("c.test", &ns), std::nullopt);
  Registrar r;
  EXPECT_EQ(cache.TryKeptRegistrar("a.test", &r), DatabaseOutcome::kFound);
  Record record;
  std::string host;
  EXPECT_EQ(cache.TryKept("a.test", &record, &host, /*registry=*/true), DatabaseOutcome::kFound);

  Record plain = row;
  plain.registry.reset();
  EXPECT_GT(RecordCache::Cost("a.test", &row), RecordCache::Cost("a.test", &plain) + 200);
  EXPECT_EQ(cache.GetStats().entries, 5u);
  EXPECT_EQ(cache.GetStats().bytes, 2 * RecordCache::Cost("a.test", &row) +
                                        RecordCache::NameserverEntryCost("a.test", &nameserver) +
                                        RecordCache::NameserverEntryCost("b.test", nullptr) +
                                        RecordCache::RegistrarEntryCost("a.test", &registrar));
}

}  // namespace
}  // namespace vireod
