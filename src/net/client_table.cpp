#include "net/client_table.h"

#include <algorithm>
#include <cmath>

namespace vireod {
namespace {

constexpr auto kMinute = std::chrono::minutes(1);

// True when the refusal is the first of its kind in a minute, and marks it.
bool FirstInAMinute(bool& logged, ClientTable::Clock::time_point& when,
                    ClientTable::Clock::time_point now) {
  if (logged && now - when < kMinute) return false;
  logged = true;
  when = now;
  return true;
}

}  // namespace

ClientTable::ClientTable(Limits limits, size_t capacity) : limits_(limits), capacity_(capacity) {}

void ClientTable::Refill(Entry& entry, Clock::time_point now) const {
  const double burst = static_cast<double>(limits_.queries_per_minute);
  const std::chrono::duration<double> elapsed = now - entry.refilled;
  entry.tokens = std::min(burst, entry.tokens + elapsed.count() * burst / 60.0);
  entry.refilled = now;
}

bool ClientTable::WorthKeeping(const Entry& entry, Clock::time_point now) const {
  if (limits_.queries_per_minute > 0 &&
      entry.tokens + std::chrono::duration<double>(now - entry.refilled).count() *
                         static_cast<double>(limits_.queries_per_minute) / 60.0 <
          static_cast<double>(limits_.queries_per_minute))
    return true;
  return (entry.logged_connections && now - entry.connections_logged < kMinute) ||
         (entry.logged_rate && now - entry.rate_logged < kMinute);
}

void ClientTable::MakeIdle(const ClientKey& key, Entry& entry) {
  entry.idle = idle_.insert(idle_.end(), key);
  while (idle_.size() > capacity_) {
    entries_.erase(idle_.front());
    idle_.pop_front();
  }
}

ClientTable::Verdict ClientTable::Enter(const ClientKey& key, Clock::time_point now, bool count,
                                        bool take_token) {
  const bool capped = count && limits_.max_connections_per_client > 0;
  const bool limited = take_token && limits_.queries_per_minute > 0;
  if (!capped && !limited && !(count && limits_.queries_per_minute > 0)) return {};
  MutexLock lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(key);
  Entry& entry = it->second;
  if (inserted) {
    entry.tokens = static_cast<double>(limits_.queries_per_minute);
    entry.refilled = now;
  } else if (entry.open == 0) {
    idle_.erase(entry.idle);
  }

  Verdict verdict;
  if (capped && entry.open >= limits_.max_connections_per_client) {
    // entry.open > 0 here, so the entry is not idle and stays in place.
    return {Admission::kTooManyConnections,
            FirstInAMinute(entry.logged_connections, entry.connections_logged, now)};
  }
  if (count) ++entry.open;
  if (limited) {
    Refill(entry, now);
    if (entry.tokens >= 1.0) {
      entry.tokens -= 1.0;
    } else {
      verdict = {Admission::kRateLimited,
                 FirstInAMinute(entry.logged_rate, entry.rate_logged, now)};
    }
  }
  if (entry.open == 0) MakeIdle(key, entry);  // a token taken for an uncounted query
  return verdict;
}

bool ClientTable::Full(const ClientKey& key) const {
  if (limits_.max_connections_per_client == 0) return false;
  MutexLock lock(mutex_);
  const auto it = entries_.find(key);
  return it != entries_.end() && it->second.open >= limits_.max_connections_per_client;
}

bool ClientTable::HasToken(const ClientKey& key, Clock::time_point now) const {
  if (limits_.queries_per_minute == 0) return true;
  MutexLock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return true;  // a full bucket
  Entry entry = it->second;
  Refill(entry, now);
  return entry.tokens >= 1.0;
}

int ClientTable::SecondsUntilToken(const ClientKey& key, Clock::time_point now) const {
  if (limits_.queries_per_minute == 0) return 1;
  MutexLock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return 1;
  Entry entry = it->second;
  Refill(entry, now);
  const double missing = 1.0 - entry.tokens;
  if (missing <= 0) return 1;
  return std::max(1, static_cast<int>(std::ceil(missing * 60.0 /
                                                static_cast<double>(limits_.queries_per_minute))));
}

void ClientTable::Release(const ClientKey& key, Clock::time_point now) {
  if (limits_.max_connections_per_client == 0 && limits_.queries_per_minute == 0) return;
  MutexLock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.open == 0) return;
  Entry& entry = it->second;
  if (--entry.open > 0) return;
  if (WorthKeeping(entry, now)) {
    MakeIdle(key, entry);
  } else {
    entries_.erase(it);
  }
}

size_t ClientTable::SizeForTesting() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace vireod
