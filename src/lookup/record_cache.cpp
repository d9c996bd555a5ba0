#include "lookup/record_cache.h"

#include <utility>

namespace vireod {
namespace {

bool Failed(DatabaseOutcome outcome) {
  return outcome == DatabaseOutcome::kConnectFailed || outcome == DatabaseOutcome::kQueryFailed;
}

}  // namespace

RecordCache::RecordCache(RecordDatabase& database, std::chrono::seconds lifetime, size_t max_bytes,
                         Clock clock)
    : database_(database), lifetime_(lifetime), max_bytes_(max_bytes), clock_(std::move(clock)) {}

RecordCache::~RecordCache() = default;

size_t RecordCache::Cost(std::string_view key, const Record* record) {
  size_t cost = kEntryOverhead + key.size();
  if (record != nullptr)
    for (const std::string& value : record->values) cost += sizeof(std::string) + value.size();
  return cost;
}

DatabaseOutcome RecordCache::Give(const Answer& answer, bool cached, Record* record,
                                  DatabaseSource* source) {
  if (answer.record) *record = *answer.record;
  if (source != nullptr) {
    source->host = answer.host;
    source->cached = cached;
  }
  return answer.outcome;
}

DatabaseOutcome RecordCache::Find(std::string_view key, Record* record, DatabaseSource* source) {
  Answer answer;
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(mutex_);
    const auto kept = entries_.find(key);
    if (kept != entries_.end() && Now() < kept->second->expires) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      order_.splice(order_.begin(), order_, kept->second);
      answer.record = kept->second->record;
      answer.outcome = answer.record ? DatabaseOutcome::kFound : DatabaseOutcome::kNoRecord;
      answer.host = kept->second->host;
    } else {
      if (kept != entries_.end()) Drop(kept->second);  // expired: asked again
      if (const auto joined = flights_.find(key); joined != flights_.end()) {
        // Counted before the wait, so that a test can see who waits.
        hits_.fetch_add(1, std::memory_order_relaxed);
        const std::shared_ptr<Flight> shared = joined->second;
        while (!shared->landed) shared->landed_signal.Wait(mutex_);
        answer = shared->answer;
      } else {
        flight = std::make_shared<Flight>();
        flight->key = std::string(key);
        flights_.emplace(flight->key, flight);
      }
    }
  }
  if (flight) answer = Fly(flight);
  // The copy out of a shared record is made without the lock.
  return Give(answer, !flight, record, source);
}

std::optional<DatabaseOutcome> RecordCache::TryKept(std::string_view key, Record* record,
                                                    std::string* host) {
  std::shared_ptr<const Record> kept_record;
  {
    MutexLock lock(mutex_);
    const auto kept = entries_.find(key);
    if (kept == entries_.end() || !(Now() < kept->second->expires)) return std::nullopt;
    order_.splice(order_.begin(), order_, kept->second);
    kept_record = kept->second->record;
    *host = kept->second->host;
  }
  if (!kept_record) return DatabaseOutcome::kNoRecord;
  *record = *kept_record;
  return DatabaseOutcome::kFound;
}

RecordCache::Answer RecordCache::Fly(const std::shared_ptr<Flight>& flight) {
  misses_.fetch_add(1, std::memory_order_relaxed);
  // The waiters are woken on every way out, after the lock is released.
  struct WakeWaiters {
    Flight& flight;
    ~WakeWaiters() { flight.landed_signal.NotifyAll(); }
  } wake{*flight};
  // The lifetime counts from the question: a kept answer is never older
  // than that, however long the database took.
  const TimePoint asked = Now();
  // A kept row is as recent as the question that fetched it, not as the
  // lookup it is given to.
  const auto asked_at = std::chrono::system_clock::now();
  Answer answer;
  try {
    Record fresh;
    DatabaseSource source;
    answer.outcome = database_.Find(flight->key, &fresh, &source);
    answer.host = std::move(source.host);
    if (answer.outcome == DatabaseOutcome::kFound) {
      StampDataAsOf(fresh, asked_at);
      answer.record = std::make_shared<const Record>(std::move(fresh));
    }
  } catch (...) {
    // The waiters get a failure, as for a statement the server rejected.
    MutexLock lock(mutex_);
    Land(*flight, Answer{DatabaseOutcome::kQueryFailed, nullptr, std::string()});
    throw;
  }
  MutexLock lock(mutex_);
  // Landed first: whatever happens to the keeping, nobody waits on.
  Land(*flight, answer);
  if (!Failed(answer.outcome)) Keep(flight->key, answer, asked + lifetime_);
  return answer;
}

void RecordCache::Land(Flight& flight, Answer answer) {
  flight.answer = std::move(answer);
  flight.landed = true;
  flights_.erase(flight.key);
}

void RecordCache::Keep(std::string_view key, const Answer& answer, TimePoint expires) {
  const size_t cost = Cost(key, answer.record.get());
  if (cost > max_bytes_) return;
  if (const auto kept = entries_.find(key); kept != entries_.end()) Drop(kept->second);
  while (bytes_ + cost > max_bytes_) Drop(std::prev(order_.end()));
  order_.push_front(Entry{std::string(key), answer.record, answer.host, expires, cost});
  try {
    entries_.emplace(order_.front().key, order_.begin());
  } catch (...) {
    order_.pop_front();  // no entry the map does not know
    throw;
  }
  bytes_ += cost;
}

void RecordCache::Drop(Order::iterator entry) {
  bytes_ -= entry->cost;
  // The map's key views the entry's: erased first.
  entries_.erase(entry->key);
  order_.erase(entry);
}

RecordCache::Stats RecordCache::GetStats() const {
  Stats stats;
  stats.hits = hits_.load(std::memory_order_relaxed);
  stats.misses = misses_.load(std::memory_order_relaxed);
  MutexLock lock(mutex_);
  stats.bytes = bytes_;
  stats.entries = entries_.size();
  return stats;
}

}  // namespace vireod
