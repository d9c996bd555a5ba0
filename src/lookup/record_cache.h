// RecordCache: the database's recent answers, in front of it. A record and
// "no row" alike are kept for a fixed lifetime under the exact key the
// database was asked (each IDN form is its own entry), so that a flood of
// one name costs one SELECT a lifetime; a failure to ask (kConnectFailed,
// kQueryFailed) is never kept. The answers of each kind of question are
// kept apart, under the same rules and budget: a record (Find), a record
// with its registry data (FindWithRegistry), a name server, a registrar.
// Searches and KnownNames go to the database every time: a page depends on
// its cursor and size, and its names change with every registration.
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

  // What a question asks for; each kind's answers are entries of their own.
  enum class Kind : uint8_t { kRecord, kRegistry, kNameserver, kRegistrar };

  // The database's answer for `key`: a kept one while it is fresh, or the
  // one a call in flight for `key` gets (both `cached`), or a new call's.
  // The server that gave it is kept with it.
  DatabaseOutcome Find(std::string_view key, Record* record, DatabaseSource* source) override
      EXCLUDES(mutex_);
  DatabaseOutcome FindWithRegistry(std::string_view key, Record* record,
                                   DatabaseSource* source) override EXCLUDES(mutex_);
  DatabaseOutcome FindNameserver(std::string_view key, Nameserver* nameserver,
                                 DatabaseSource* source) override EXCLUDES(mutex_);
  DatabaseOutcome FindRegistrar(std::string_view handle, Registrar* registrar,
                                DatabaseSource* source) override EXCLUDES(mutex_);
  // Never kept.
  SearchRun Search(const DatabaseSearch& search, std::vector<SearchRow>* rows,
                   DatabaseSource* source) override {
    return database_.Search(search, rows, source);
  }
  SearchRun KnownNames(KnownKind kind, std::span<const std::string> names, std::vector<bool>* known,
                       DatabaseSource* source) override {
    return database_.KnownNames(kind, names, known, source);
  }

  // A kept answer for `key` while it is fresh (kFound or kNoRecord), and
  // the server that gave it into *host (when not null); nullopt when only
  // Find can say. Never waits for the database: the front ends answer hits
  // without a hand-off. Counts nothing: a caller that gives the answer
  // counts it with CountHits (one that cannot answer yet goes on to Find,
  // which counts). `registry`: FindWithRegistry's answers.
  std::optional<DatabaseOutcome> TryKept(std::string_view key, Record* record, std::string* host,
                                         bool registry = false) EXCLUDES(mutex_);
  std::optional<DatabaseOutcome> TryKeptNameserver(std::string_view key, Nameserver* nameserver,
                                                   std::string* host = nullptr) EXCLUDES(mutex_);
  std::optional<DatabaseOutcome> TryKeptRegistrar(std::string_view handle, Registrar* registrar,
                                                  std::string* host = nullptr) EXCLUDES(mutex_);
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

  // What an entry of this key and answer costs: the record's values and
  // its registry data, if any.
  static size_t Cost(std::string_view key, const Record* record);
  static size_t NameserverEntryCost(std::string_view key, const Nameserver* nameserver);
  static size_t RegistrarEntryCost(std::string_view key, const Registrar* registrar);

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
  // An answer's object (a Record, Nameserver or Registrar, by kind), as
  // kept and shared: null for "no row".
  using Object = std::shared_ptr<const void>;
  // A question: its kind and key. The key views a string that outlives it.
  struct Question {
    Kind kind;
    std::string_view key;
    bool operator==(const Question& other) const { return kind == other.kind && key == other.key; }
  };
  struct QuestionHash {
    size_t operator()(const Question& question) const noexcept {
      return std::hash<std::string_view>()(question.key) ^ static_cast<size_t>(question.kind);
    }
  };
  struct Answer {
    DatabaseOutcome outcome = DatabaseOutcome::kNoRecord;
    Object object;
    std::string host;  // the server that gave it, or failed
  };
  // A call under way. Its fields are guarded by mutex_ (kind, key: constant).
  struct Flight {
    Kind kind = Kind::kRecord;
    std::string key;
    bool landed = false;
    Answer answer;
    CondVar landed_signal;
  };
  struct Entry {
    Kind kind = Kind::kRecord;
    std::string key;
    Object object;     // null: no row
    std::string host;  // the server that gave it
    TimePoint expires;
    size_t cost = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // The answer to (kind, key): kept, shared with a call in flight, or asked;
  // *cached: whether it took no call of its own.
  Answer Ask(Kind kind, std::string_view key, bool* cached) EXCLUDES(mutex_);
  // A kept answer while it is fresh; nullopt when there is none.
  std::optional<Answer> Kept(Kind kind, std::string_view key) EXCLUDES(mutex_);
  // Asks the database the question of `flight`.
  Answer AskDatabase(const Flight& flight);
  static size_t CostOf(Kind kind, std::string_view key, const Object& object);
  // Asks the database for the key of `flight`, keeps what may be kept, and
  // wakes the lookups that joined it.
  Answer Fly(const std::shared_ptr<Flight>& flight) EXCLUDES(mutex_);
  void Land(Flight& flight, Answer answer) REQUIRES(mutex_);
  // Keeps a fresh answer, making room for it.
  void Keep(Kind kind, std::string_view key, const Answer& answer, TimePoint expires)
      REQUIRES(mutex_);
  void Drop(Order::iterator entry) REQUIRES(mutex_);

  RecordDatabase& database_;
  const std::chrono::seconds lifetime_;
  const size_t max_bytes_;
  const Clock clock_;

  mutable Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  // Keys view the entries' own keys (list nodes do not move).
  std::unordered_map<Question, Order::iterator, QuestionHash> entries_ GUARDED_BY(mutex_);
  std::unordered_map<Question, std::shared_ptr<Flight>, QuestionHash> flights_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;

  std::atomic<uint64_t> hits_{0}, misses_{0};
};

}  // namespace vireod
