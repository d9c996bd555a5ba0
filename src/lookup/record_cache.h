// RecordCache: the database's recent answers, in front of it. A record and
// "no row" alike are kept for a fixed lifetime under the exact key the
// database was asked (each IDN form is its own entry), so that a flood of
// one name costs one SELECT a lifetime; a failure to ask (kConnectFailed,
// kQueryFailed) is never kept.
//
// Identical lookups in flight at once share one call: the first asks the
// database, the others wait for its answer, a failure included (a database
// in trouble gets one SELECT per key, not one per waiting lookup).
//
// Bounded by bytes: an entry costs its key, its values, sizeof(std::string)
// per value and a fixed overhead; the least recently used entries go once
// the total would pass the budget. An answer larger than the whole budget
// is still given, not kept. An expired entry is asked for again.
//
// Thread safe: one mutex guards the entries and the calls in flight; no
// lock is held while the database is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "lookup/record.h"
#include "lookup/record_database.h"

namespace vireod {

class RecordCache final : public RecordDatabase {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What an entry costs beside its key and values: the list and map nodes,
  // the shared record and its vector, the name of the server that gave it,
  // rounded up.
  static constexpr size_t kEntryOverhead = 256;

  // `database` must outlive the cache. `clock` (tests move time by hand):
  // the steady clock when empty.
  RecordCache(RecordDatabase& database, std::chrono::seconds lifetime, size_t max_bytes,
              Clock clock = {});
  ~RecordCache() override;

  // The database's answer for `key`: a kept one while it is fresh, or the
  // one a call in flight for `key` gets (both `cached`), or a new call's.
  // The server that gave it is kept with it.
  DatabaseOutcome Find(std::string_view key, Record* record, DatabaseSource* source) override
      EXCLUDES(mutex_);

  // A kept answer for `key` while it is fresh (kFound or kNoRecord), and
  // the server that gave it into *host; nullopt when only Find can say.
  // Never waits for the database: the front ends answer hits without a
  // hand-off. Counts nothing: a caller that gives the answer counts it with
  // CountHits (one that cannot answer yet goes on to Find, which counts).
  std::optional<DatabaseOutcome> TryKept(std::string_view key, Record* record, std::string* host)
      EXCLUDES(mutex_);
  void CountHits(uint64_t n) { hits_.fetch_add(n, std::memory_order_relaxed); }

  // The database's own.
  bool Connect(std::string* error, std::string* failed_host) override {
    return database_.Connect(error, failed_host);
  }
  void Shutdown() override { database_.Shutdown(); }
  uint64_t Reconnects() const override { return database_.Reconnects(); }
  std::vector<DatabaseHostStats> HostStats() const override { return database_.HostStats(); }
  std::optional<std::chrono::steady_clock::time_point> LastAnswer() const override {
    return database_.LastAnswer();
  }

  // What an entry of this key and answer costs.
  static size_t Cost(std::string_view key, const Record* record);

  // For the metrics. Hits: lookups answered without a call of their own (a
  // kept answer, or a call in flight); misses: calls made.
  struct Stats {
    uint64_t hits = 0, misses = 0;
    size_t bytes = 0;  // never more than the budget
    size_t entries = 0;
  };
  Stats GetStats() const EXCLUDES(mutex_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A database answer as kept and shared: no record for "no row".
  struct Answer {
    DatabaseOutcome outcome = DatabaseOutcome::kNoRecord;
    std::shared_ptr<const Record> record;
    std::string host;  // the server that gave it, or failed
  };
  // A call under way. Its fields are guarded by mutex_ (key: constant).
  struct Flight {
    std::string key;
    bool landed = false;
    Answer answer;
    CondVar landed_signal;
  };
  struct Entry {
    std::string key;
    std::shared_ptr<const Record> record;  // null: no row
    std::string host;                      // the server that gave it
    TimePoint expires;
    size_t cost = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  static DatabaseOutcome Give(const Answer& answer, bool cached, Record* record,
                              DatabaseSource* source);
  // Asks the database for the key of `flight`, keeps what may be kept, and
  // wakes the lookups that joined it.
  Answer Fly(const std::shared_ptr<Flight>& flight) EXCLUDES(mutex_);
  void Land(Flight& flight, Answer answer) REQUIRES(mutex_);
  // Keeps a fresh answer, making room for it.
  void Keep(std::string_view key, const Answer& answer, TimePoint expires) REQUIRES(mutex_);
  void Drop(Order::iterator entry) REQUIRES(mutex_);

  RecordDatabase& database_;
  const std::chrono::seconds lifetime_;
  const size_t max_bytes_;
  const Clock clock_;

  mutable Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  // Keys view the entries' own keys (list nodes do not move).
  std::unordered_map<std::string_view, Order::iterator> entries_ GUARDED_BY(mutex_);
  std::unordered_map<std::string_view, std::shared_ptr<Flight>> flights_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;

  std::atomic<uint64_t> hits_{0}, misses_{0};
};

}  // namespace vireod
