// DatabaseServers: the servers of MySQLDB, in order of preference, and what
// the lookups and the prober know of each: up or failed (and why, in the
// client library's words), down for a second after a failed attempt, one
// lookup reconnecting to it, avoided (held back after a failover, or
// lagging), its lag, the connections opened to it and how long the last one
// took, how long its statements take; and when any of them last answered.
//
// Thread safe: every field of a server is an atomic of its own, read and
// written without a lock, but for the reason of its last failure, which has
// a lock of its own (taken only when a server fails, and by the prober).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration_histogram.h"
#include "common/mutex.h"
#include "lookup/database_connection.h"
#include "lookup/database_host_stats.h"

namespace vireod {

class DatabaseServers {
 public:
  using Clock = std::chrono::steady_clock;

  // `login`'s hosts (none: the client library's default one); each
  // connection attempt, read and write may take `attempt_limit`.
  DatabaseServers(DatabaseLogin login, std::chrono::seconds attempt_limit);

  size_t size() const { return servers_.size(); }
  std::chrono::seconds attempt_limit() const { return attempt_limit_; }
  // The server as the configuration wrote it; past the end: the last one.
  std::string HostText(size_t host) const;

  // Opens `connection` to server `host`, counting the attempt and timing
  // it: on failure the server is down for a second, the library's reason
  // its reason (and in *error); on success it is up, unless `mark_up` is
  // false (the caller marks it later).
  bool Open(DatabaseConnection& connection, size_t host, std::string* error = nullptr,
            bool mark_up = true);

  // Whether a call that failed after `spent` took about the whole attempt
  // limit: the server is silent, not just gone.
  bool TimedOut(Clock::duration spent) const;

  // Within a second of a failed attempt.
  bool Down(size_t host) const;
  bool AllDown() const;
  // The last attempt to reach it (or a statement on it) failed.
  bool Failed(size_t host) const;
  // `reason`: the client library's, for the log.
  void MarkDown(size_t host, std::string reason);
  void MarkFailed(size_t host, std::string reason);
  // It answered: up, and the time of the last answer moves. A lookup passes
  // when its statement started: an answer to a statement sent before the
  // server was last marked failed (the server went away while it ran)
  // moves the time but leaves the server failed, or a lookup finishing late
  // would call a stopped server up until the prober next looks.
  void MarkUp(size_t host, std::optional<Clock::time_point> started = std::nullopt);
  // Why it failed last (empty: it never did).
  std::string Reason(size_t host) const;
  // `reason` of a call that found the server silent for the whole limit.
  std::string SilentReason(std::string reason) const;
  // When any server last answered (a statement, the prober's read, a
  // connection opened), to within a quarter of a second; nullopt: never.
  std::optional<Clock::time_point> LastAnswer() const;
  // A statement that ran on `host` (or failed there) and took `spent`.
  void ObserveStatement(size_t host, Clock::duration spent) {
    servers_[host]->statements.Observe(spent);
  }
  // The server that failed last.
  size_t LastFailed() const { return last_failed_.load(); }
  // One lookup at a time reconnects to a server that failed: true for the
  // one that may, which calls EndReconnecting after.
  bool StartReconnecting(size_t host) { return !servers_[host]->reconnecting.exchange(true); }
  void EndReconnecting(size_t host) { servers_[host]->reconnecting = false; }

  // Set by the prober. An avoided server is reconnected to only when no
  // other one answers.
  bool Avoided(size_t host) const {
    return servers_[host]->avoided.load(std::memory_order_relaxed);
  }
  void SetAvoided(size_t host, bool avoided) { servers_[host]->avoided = avoided; }
  // Its lag: behind since `behind_since` (nullopt: not behind); `known`
  // false when its position is not known, so neither is its lag.
  void SetLag(size_t host, bool known, std::optional<Clock::time_point> behind_since);
  // How far it is behind at `now`: zero when it is not; nullopt when its
  // position, so its lag, is not known.
  std::optional<Clock::duration> Lag(size_t host, Clock::time_point now) const;

  // Each server's state and counts, given the pooled connections open to
  // each.
  std::vector<DatabaseHostStats> Stats(const std::vector<size_t>& open_on) const;

 private:
  // Server::behind_since when the lag is not known.
  static constexpr int64_t kLagUnknown = INT64_MIN;
  // answered_at_ before any answer.
  static constexpr int64_t kNever = INT64_MIN;

  struct Server {
    enum State { kUnknown, kUp, kFailed };

    Server(DatabaseHost host, int64_t lag) : where(std::move(host)), behind_since(lag) {}

    const DatabaseHost where;
    std::atomic<int64_t> down_until{0};  // steady-clock ns: no attempts before
    std::atomic<bool> reconnecting{false};
    std::atomic<int> state{kUnknown};
    std::atomic<int64_t> failed_at{INT64_MIN};  // steady-clock ns of the last MarkFailed
    std::atomic<uint64_t> connects{0}, connect_failures{0};
    std::atomic<bool> avoided{false};
    // Steady-clock ns since it lags; 0: it does not; or kLagUnknown.
    std::atomic<int64_t> behind_since;
    std::atomic<int64_t> connect_ns{-1};  // the last connection's; -1: none yet
    DurationHistogram statements;
    mutable Mutex reason_mutex;
    std::string reason GUARDED_BY(reason_mutex);
  };

  const DatabaseLogin login_;
  const std::chrono::seconds attempt_limit_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::atomic<size_t> last_failed_{0};
  std::atomic<int64_t> answered_at_{kNever};  // steady-clock ns
};

}  // namespace vireod
