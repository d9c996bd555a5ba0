// ClientTable: what the listeners know about each client address (an IPv4
// address, an IPv6 /64): its open connections, for MaxConnectionsPerIP; a
// token bucket holding one minute's worth of queries, for RateLimit (a
// token per query, none per connection); and when each kind of refusal was
// last logged, so that refusals cost the log one entry a minute.
//
// Bounded: an entry with open connections lives as long as they do (their
// number is bounded by the descriptors); entries without any are kept in
// least-recently-used order and the oldest go once there are more than the
// capacity.
//
// Thread safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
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
  static constexpr size_t kDefaultCapacity = 65536;

  enum class Admission {
    kAdmitted,           // the connection is counted, or the query may be looked up
    kRateLimited,        // the query is over the limit: refuse it, never look it up
    kTooManyConnections  // the connection is not counted: close it at once
  };
  struct Verdict {
    Admission admission = Admission::kAdmitted;
    // A refusal that is the first of its kind for this client in a minute.
    bool log = false;
  };

  explicit ClientTable(Limits limits, size_t capacity = kDefaultCapacity);

  // A connection from `key` begins: counts it. Its queries take their
  // tokens with TakeToken.
  Verdict AdmitConnection(const ClientKey& key, Clock::time_point now) EXCLUDES(mutex_) {
    return Enter(key, now, /*count=*/true, /*take_token=*/false);
  }
  // A query from `key` is about to be looked up: kAdmitted, or kRateLimited
  // when its bucket is empty.
  Verdict TakeToken(const ClientKey& key, Clock::time_point now) EXCLUDES(mutex_) {
    return Enter(key, now, /*count=*/false, /*take_token=*/true);
  }
  // Whether a query of `key` would get a token now (a look, nothing taken).
  bool HasToken(const ClientKey& key, Clock::time_point now) const EXCLUDES(mutex_);
  // Whether `key` holds its cap of connections already (a look, nothing
  // counted).
  bool Full(const ClientKey& key) const EXCLUDES(mutex_);
  // A connection that Admit or AdmitConnection counted has ended.
  void Release(const ClientKey& key, Clock::time_point now) EXCLUDES(mutex_);
  // Seconds until the bucket of `key` holds a token again (at least 1).
  int SecondsUntilToken(const ClientKey& key, Clock::time_point now) const EXCLUDES(mutex_);

  const Limits& limits() const { return limits_; }
  size_t SizeForTesting() const EXCLUDES(mutex_);

 private:
  struct Entry {
    size_t open = 0;
    double tokens = 0;
    Clock::time_point refilled;
    Clock::time_point connections_logged, rate_logged;
    bool logged_connections = false, logged_rate = false;
    std::list<ClientKey>::iterator idle;  // valid while open == 0
  };

  // Whether the entry holds anything worth keeping once it has no open
  // connections: a bucket that is not yet full, or a recent refusal.
  Verdict Enter(const ClientKey& key, Clock::time_point now, bool count, bool take_token)
      EXCLUDES(mutex_);
  bool WorthKeeping(const Entry& entry, Clock::time_point now) const;
  void Refill(Entry& entry, Clock::time_point now) const;
  void MakeIdle(const ClientKey& key, Entry& entry) REQUIRES(mutex_);

  const Limits limits_;
  const size_t capacity_;
  mutable Mutex mutex_;
  std::unordered_map<ClientKey, Entry, ClientKey::Hash> entries_ GUARDED_BY(mutex_);
  std::list<ClientKey> idle_ GUARDED_BY(mutex_);  // entries without open connections, oldest first
};

}  // namespace vireod
