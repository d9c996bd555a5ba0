/*
 * Caps open connections and query rates per client, with all changing state behind one mutex.
 * Admissions and token requests go through Enter: Locate picks an entry, which is taken off its
 * tier's idle list and changed, and Settle relists or drops it if no connection is open. The idle
 * list is sorted by when buckets are full again, so its front alone shows whether a full tier can
 * free a place. Each admitted connection needs one Release, which finds the entry it was counted
 * in through elsewhere_.
 */
#include "net/client_table.h"

#include <algorithm>
#include <cmath>

namespace vireod {
namespace {

constexpr auto kMinute = std::chrono::minutes(1);

// True when the refusal is the first of its kind in a minute, and marks it.
bool FirstInAMinute(bool& logged, ClientTable::Clock::time_point& when,
                    ClientTable::Clock::time_point now) {
  // A suppressed refusal leaves `when` alone, so a steady stream of refusals still logs once a
  // minute instead of pushing its next entry back each time.
  if (logged && now - when < kMinute) return false;
  logged = true;
  when = now;
  return true;
}

}  // namespace

ClientTable::ClientTable(Limits limits, size_t capacity) : limits_(limits) {
  MutexLock lock(mutex_);
  const size_t prefixes = capacity / 5;
  // Compared before subtracting, as size_t would wrap at capacity 0. The default 81,920 splits
  // into 65,535, 16,384 and 1; capacity 1 leaves just the entry shared by every client.
  tiers_[0].capacity = capacity > prefixes + 1 ? capacity - prefixes - 1 : 0;
  tiers_[1].capacity = prefixes;
  tiers_[2].capacity = 1;
}

void ClientTable::Refill(Entry& entry, Clock::time_point now) const {
  const double burst = static_cast<double>(limits_.queries_per_minute);
  const std::chrono::duration<double> elapsed = now - entry.refilled;
  // Fractions of a token are kept: at 30 queries a minute, 5 seconds add 2.5.
  entry.tokens = std::min(burst, entry.tokens + elapsed.count() * burst / 60.0);
  entry.refilled = now;
}

// Counts from the last refill, so the entry need not be refilled first: at 60 a minute, a bucket
// with 45 tokens is full 15 seconds after `refilled`. Without a rate limit the answer lies in the
// past, so the bucket never holds an entry back, and nothing is divided by zero.
ClientTable::Clock::time_point ClientTable::FullAt(const Entry& entry) const {
  if (limits_.queries_per_minute == 0) return Clock::time_point::min();
  const double rate = static_cast<double>(limits_.queries_per_minute);
  const double missing = rate - entry.tokens;
  if (missing <= 0) return entry.refilled;
  return entry.refilled + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(missing * 60.0 / rate));
}

bool ClientTable::HasRoom(const Tier& tier, Clock::time_point now) {
  return tier.entries.size() < tier.capacity ||
         (!tier.idle.empty() && tier.idle.begin()->first <= now);
}

void ClientTable::MakeRoom(Tier& tier, Clock::time_point now) {
  if (tier.entries.size() < tier.capacity || tier.idle.empty() || tier.idle.begin()->first > now)
    return;
  // Copied, because erasing the idle node destroys the key stored in it.
  const ClientKey key = tier.idle.begin()->second;
  tier.idle.erase(tier.idle.begin());
  tier.entries.erase(key);
}

// Needs an entry with no open connection that is off the idle list. The entry may be gone on
// return, so callers must not touch it afterwards.
void ClientTable::Settle(Tier& tier, const ClientKey& key, Entry& entry, Clock::time_point now) {
  const Clock::time_point full = FullAt(entry);
  const bool logged = (entry.logged_connections && now - entry.connections_logged < kMinute) ||
                      (entry.logged_rate && now - entry.rate_logged < kMinute);
  // A refusal logged lately keeps the entry only while nobody needs its place.
  if (full <= now && !logged) {
    tier.entries.erase(key);
    return;
  }
  // An entry kept just for its log mark is listed under a time already past, so HasRoom counts its
  // place as free.
  entry.idle = tier.idle.emplace(full, key);
}

ClientTable::Place ClientTable::Locate(const ClientKey& key, Clock::time_point now) {
  // Asked first: a narrower tier may have gained room since, and a second entry would split the
  // client's count. The at() below finds its entry, since one with open connections is not idle
  // and so is not dropped.
  if (!elsewhere_.empty()) {
    if (const auto it = elsewhere_.find(key); it != elsewhere_.end()) {
      Tier& tier = tiers_[it->second.tier];
      return {&tier, it->second.key, &tier.entries.at(it->second.key)};
    }
  }
  ClientKey wider = key;
  for (size_t i = 0;; ++i, wider = wider.Wider()) {
    Tier& tier = tiers_[i];
    if (const auto it = tier.entries.find(wider); it != tier.entries.end())
      return {&tier, wider, &it->second};
    // The last tier has one key, so room for it.
    if (i + 1 == kTiers || HasRoom(tier, now)) {
      MakeRoom(tier, now);
      // Starts with a full bucket and off the idle list. The caller must count a connection in it
      // or settle it; otherwise it could not give up its place.
      Entry& entry = tier.entries[wider];
      entry.tokens = static_cast<double>(limits_.queries_per_minute);
      entry.refilled = now;
      entry.idle = tier.idle.end();
      return {&tier, wider, &entry};
    }
  }
}

const ClientTable::Entry* ClientTable::Find(const ClientKey& key, Clock::time_point now) const {
  if (const auto it = elsewhere_.find(key); it != elsewhere_.end())
    return &tiers_[it->second.tier].entries.at(it->second.key);
  ClientKey wider = key;
  for (size_t i = 0;; ++i, wider = wider.Wider()) {
    const Tier& tier = tiers_[i];
    if (const auto it = tier.entries.find(wider); it != tier.entries.end()) return &it->second;
    // Stops on the same conditions as Locate. If the two differed, a look would report on another
    // bucket than the one a query is charged to.
    if (i + 1 == kTiers || HasRoom(tier, now)) return nullptr;  // a new entry
  }
}

ClientTable::Verdict ClientTable::Enter(const ClientKey& key, Clock::time_point now, bool count,
                                        size_t tokens, size_t* taken) {
  const bool capped = count && limits_.max_connections_per_client > 0;
  const bool limited = tokens > 0 && limits_.queries_per_minute > 0;
  if (taken != nullptr) *taken = tokens;  // unless the bucket says otherwise
  // Connections are counted even when just the rate limit is set. Release returns early on the
  // same two limits, so counting and releasing stay paired.
  if (!capped && !limited && !(count && limits_.queries_per_minute > 0)) return {};
  MutexLock lock(mutex_);
  const Place place = Locate(key, now);
  Tier& tier = *place.tier;
  Entry& entry = *place.entry;
  if (entry.idle != tier.idle.end()) {
    tier.idle.erase(entry.idle);
    entry.idle = tier.idle.end();
  }

  Verdict verdict;
  if (capped && entry.open >= limits_.max_connections_per_client) {
    // entry.open > 0 here, so the entry was not idle and stays in place.
    return {Admission::kTooManyConnections,
            FirstInAMinute(entry.logged_connections, entry.connections_logged, now)};
  }
  if (count) {
    ++entry.open;
    if (place.key != key) {
      // entry.open sums all clients sharing the wider entry, while elsewhere.open is this client's
      // part, which tells Release when its last connection there has ended.
      Elsewhere& elsewhere = elsewhere_[key];
      elsewhere.tier = static_cast<size_t>(place.tier - tiers_.data());
      elsewhere.key = place.key;
      ++elsewhere.open;
    }
  }
  if (limited) {
    Refill(entry, now);
    if (entry.tokens >= 1.0) {
      // With 3.7 tokens and 10 wanted, 3 are taken and 0.7 stays to build on.
      const size_t whole = static_cast<size_t>(entry.tokens);
      const size_t take = std::min(tokens, whole);
      entry.tokens -= static_cast<double>(take);
      if (taken != nullptr) *taken = take;
    } else {
      if (taken != nullptr) *taken = 0;
      verdict = {Admission::kRateLimited,
                 FirstInAMinute(entry.logged_rate, entry.rate_logged, now)};
    }
  }
  if (entry.open == 0) Settle(tier, place.key, entry, now);  // a query without a connection
  return verdict;
}

void ClientTable::ReturnTokens(const ClientKey& key, Clock::time_point now, size_t count) {
  if (limits_.queries_per_minute == 0 || count == 0) return;
  MutexLock lock(mutex_);
  const Place place = Locate(key, now);
  Tier& tier = *place.tier;
  Entry& entry = *place.entry;
  if (entry.idle != tier.idle.end()) {
    tier.idle.erase(entry.idle);
    entry.idle = tier.idle.end();
  }
  Refill(entry, now);
  // Capped again after the refill: with a limit of 60, 58 tokens and 5 returned make 60.
  entry.tokens = std::min(static_cast<double>(limits_.queries_per_minute),
                          entry.tokens + static_cast<double>(count));
  if (entry.open == 0) Settle(tier, place.key, entry, now);
}

bool ClientTable::HasToken(const ClientKey& key, Clock::time_point now) const {
  if (limits_.queries_per_minute == 0) return true;
  MutexLock lock(mutex_);
  const Entry* found = Find(key, now);
  if (found == nullptr) return true;  // a full bucket
  // Refills a copy, so a look changes neither the entry nor its place in the idle order.
  Entry entry = *found;
  Refill(entry, now);
  return entry.tokens >= 1.0;
}

int ClientTable::SecondsUntilToken(const ClientKey& key, Clock::time_point now) const {
  if (limits_.queries_per_minute == 0) return 1;
  MutexLock lock(mutex_);
  const Entry* found = Find(key, now);
  if (found == nullptr) return 1;
  Entry entry = *found;
  Refill(entry, now);
  const double missing = 1.0 - entry.tokens;
  if (missing <= 0) return 1;
  // Rounded up, so that waiting this long is enough: at 30 a minute, 0.25 tokens lack 0.75, which
  // takes 1.5 seconds and is reported as 2.
  return std::max(1, static_cast<int>(std::ceil(missing * 60.0 /
                                                static_cast<double>(limits_.queries_per_minute))));
}

void ClientTable::Release(const ClientKey& key, Clock::time_point now) {
  if (limits_.max_connections_per_client == 0 && limits_.queries_per_minute == 0) return;
  MutexLock lock(mutex_);
  // Released where it was counted.
  Tier* tier = &tiers_[0];
  ClientKey where = key;
  if (const auto it = elsewhere_.find(key); it != elsewhere_.end()) {
    tier = &tiers_[it->second.tier];
    where = it->second.key;
    // Once this record is gone, the client's next lookup starts from its own key again.
    if (--it->second.open == 0) elsewhere_.erase(it);
  }
  const auto it = tier->entries.find(where);
  // A release without a counted connection is ignored, as the unsigned count would wrap below
  // zero.
  if (it == tier->entries.end() || it->second.open == 0) return;
  Entry& entry = it->second;
  if (--entry.open > 0) return;
  Settle(*tier, where, entry, now);
}

size_t ClientTable::SizeForTesting() const {
  MutexLock lock(mutex_);
  size_t size = 0;
  // Includes idle entries whose buckets are full again, since they stay until their place is
  // needed or they are next settled.
  for (const Tier& tier : tiers_) size += tier.entries.size();
  return size;
}

bool ClientTable::FullForTesting(const ClientKey& key, Clock::time_point now) const {
  if (limits_.max_connections_per_client == 0) return false;
  MutexLock lock(mutex_);
  const Entry* entry = Find(key, now);
  return entry != nullptr && entry->open >= limits_.max_connections_per_client;
}

}  // namespace vireod
