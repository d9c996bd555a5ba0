// ClientTable: what the listeners know about each client (an IPv4 address,
// an IPv6 /64): its open connections, for MaxConnectionsPerIP; a token
// bucket holding one minute's worth of queries, for RateLimit (a token per
// query, none per connection); and when each kind of refusal was last
// logged, so that refusals cost the log one entry a minute.
//
// Bounded, and no crowd of new addresses can reset a limit: an entry that
// holds something (an open connection, a bucket that is not full) is never
// dropped to make room. The entries are in three tiers of fixed size: the
// clients' own keys, their wider prefixes (IPv4 /24, IPv6 /48; see
// ClientKey::Wider) and the one key of every client. A client without an
// entry gets one of its own when its tier has room, or an entry there that
// holds nothing (a full bucket and no connection; a refusal logged within
// the minute does not count) gives its place; otherwise it shares the entry
// of its prefix, and when the prefixes are all taken the entry of every
// client, and its connections and tokens count there. A client whose
// connections count under a wider entry stays there until they have all
// ended: each connection is released where it was counted. That costs a
// small record per such client while its connections are open.
//
// Thread safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <unordered_map>

#include "common/ip_address.h"
#include "common/mutex.h"

namespace vireod {

class ClientTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t max_connections_per_client = 0;  // 0: no cap
    size_t queries_per_minute = 0;          // 0: no rate limit
  };
  // Entries at most, of every tier: a fifth for the prefixes, one for
  // every client, the rest (65,535) for the clients' own keys.
  static constexpr size_t kDefaultCapacity = 81920;

  enum class Admission {
    kAdmitted,           // the connection is counted, or the query may be looked up
    kRateLimited,        // the query is over the limit: refuse it, never look it up
    kTooManyConnections  // the connection is not counted: close it at once
  };
  struct Verdict {
    Admission admission = Admission::kAdmitted;
    // A refusal that is the first of its kind for this entry in a minute.
    bool log = false;
  };

  // `capacity`: the entries of all tiers together (at least 1).
  explicit ClientTable(Limits limits, size_t capacity = kDefaultCapacity);

  // A connection from `key` begins: counts it. Its queries take their
  // tokens with TakeToken.
  Verdict AdmitConnection(const ClientKey& key, Clock::time_point now) EXCLUDES(mutex_) {
    return Enter(key, now, /*count=*/true, /*tokens=*/0, nullptr);
  }
  // A query from `key` is about to be looked up: kAdmitted, or kRateLimited
  // when its bucket is empty.
  Verdict TakeToken(const ClientKey& key, Clock::time_point now) EXCLUDES(mutex_) {
    return Enter(key, now, /*count=*/false, /*tokens=*/1, nullptr);
  }
  // A query that may use up to `most` tokens (a search: one per result) is
  // about to be looked up: takes the whole tokens its bucket holds, up to
  // `most` (at least 1), and *taken says how many (`most` without a rate
  // limit); kRateLimited, nothing taken, when the bucket holds no token.
  Verdict TakeTokens(const ClientKey& key, Clock::time_point now, size_t most, size_t* taken)
      EXCLUDES(mutex_) {
    return Enter(key, now, /*count=*/false, most, taken);
  }
  // Gives back `count` tokens that TakeTokens took and the query did not
  // use; the bucket never holds more than a minute's worth.
  void ReturnTokens(const ClientKey& key, Clock::time_point now, size_t count) EXCLUDES(mutex_);
  // Whether a query of `key` would get a token now (a look, nothing taken).
  bool HasToken(const ClientKey& key, Clock::time_point now) const EXCLUDES(mutex_);
  // A connection that AdmitConnection counted has ended.
  void Release(const ClientKey& key, Clock::time_point now) EXCLUDES(mutex_);
  // Seconds until the bucket of `key` holds a token again (at least 1).
  int SecondsUntilToken(const ClientKey& key, Clock::time_point now) const EXCLUDES(mutex_);

  const Limits& limits() const { return limits_; }
  // Entries of every tier.
  size_t SizeForTesting() const EXCLUDES(mutex_);
  // Whether `key` holds its cap of connections already where it counts now
  // (a look, nothing counted).
  bool FullForTesting(const ClientKey& key, Clock::time_point now) const EXCLUDES(mutex_);

 private:
  // Entries without open connections, by when their bucket is full again:
  // from then on they hold nothing and may give their place.
  using IdleList = std::multimap<Clock::time_point, ClientKey>;
  struct Entry {
    size_t open = 0;
    double tokens = 0;
    Clock::time_point refilled;
    Clock::time_point connections_logged, rate_logged;
    bool logged_connections = false, logged_rate = false;
    IdleList::iterator idle;  // the tier's idle.end() while it is not idle
  };
  struct Tier {
    size_t capacity = 0;
    std::unordered_map<ClientKey, Entry, ClientKey::Hash> entries;
    IdleList idle;
  };
  static constexpr size_t kTiers = 3;  // own keys, prefixes, every client
  // Where a client's connections count while they are not under its own key.
  struct Elsewhere {
    size_t tier = 0;
    ClientKey key;
    size_t open = 0;
  };
  struct Place {
    Tier* tier;
    ClientKey key;
    Entry* entry;
  };

  // Counts a connection, and/or takes up to `tokens` tokens (*taken, when
  // not null, says how many).
  Verdict Enter(const ClientKey& key, Clock::time_point now, bool count, size_t tokens,
                size_t* taken) EXCLUDES(mutex_);
  // The entry `key` counts under now, made when it has none: never null.
  Place Locate(const ClientKey& key, Clock::time_point now) REQUIRES(mutex_);
  // The same as a look: null where Locate would make a new entry.
  const Entry* Find(const ClientKey& key, Clock::time_point now) const REQUIRES(mutex_);
  // Whether `tier` can take a new entry now: it is not full, or an entry
  // there holds nothing; MakeRoom drops that entry.
  static bool HasRoom(const Tier& tier, Clock::time_point now);
  static void MakeRoom(Tier& tier, Clock::time_point now);
  // An entry whose last connection ended, or that a query without one
  // touched: idle until its bucket is full, or dropped when it holds nothing.
  void Settle(Tier& tier, const ClientKey& key, Entry& entry, Clock::time_point now);
  // When the bucket of `entry` is full again.
  Clock::time_point FullAt(const Entry& entry) const;
  void Refill(Entry& entry, Clock::time_point now) const;

  const Limits limits_;
  mutable Mutex mutex_;
  std::array<Tier, kTiers> tiers_ GUARDED_BY(mutex_);
  std::unordered_map<ClientKey, Elsewhere, ClientKey::Hash> elsewhere_ GUARDED_BY(mutex_);
};

}  // namespace vireod
