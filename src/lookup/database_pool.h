// DatabasePool: client connections to one database server or several, each
// lent to one lookup at a time, which runs its statements on it.
//
// The servers are an order of preference: each connection is open to the
// first one that answered it. A lookup runs its statement on its connection
// as it is; only when the library reports the connection lost (the server
// gone, shut down, or killing it) or the server silent for the time limit
// does the lookup move the connection to the first server that answers (the
// same one, when it is back) and run the statement again there, so a
// failover costs a lookup time, not its row. Servers known to answer are
// tried before those that failed, and servers the prober avoids (held back
// or lagging, see DatabaseProber) after every other. A server that failed
// is not tried again for a second, and only one lookup at a time tries to
// reconnect to a server that failed; the others move on to the next
// server, or give up when there is none.
//
// A lookup spends about one time limit at most on the whole list: with one
// server each connection attempt, read and write may take the whole limit;
// with several, a third of it (a second at least), and no further server is
// tried once less than that is left.
//
// Coming back to an earlier server never costs a lookup anything. A
// DatabaseProber (started by a Connect that succeeded, ended by Shutdown)
// watches every server in the background and closes the free connections
// the servers have closed (wait_timeout), so that what the pool counts is
// what it can use, and a lookup never meets such a connection as a lost
// server. With several servers, it names the server the connections are to
// be on and opens fresh connections to it ("spares"), readied by the
// owner's `ready_spare`, which prepares what every lookup needs; each takes
// the place of a pooled connection on another server as soon as that one is
// free. The connection it replaces is closed outside the pool's lock. What
// it sees of the servers (lost, back, failover, failback, lag) goes to the
// owner's `report` as log entries (DatabaseEvents).
//
// Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/database_host_stats.h"
#include "common/mutex.h"
#include "lookup/database_connection.h"
#include "lookup/database_events.h"
#include "lookup/database_servers.h"

namespace vireod {

class DatabaseProber;

class DatabasePool {
 public:
  // Readies a spare (open) before it joins the pool: 0, or the library's
  // error, which keeps it out.
  using ReadySpare = std::function<unsigned int(DatabaseConnection&)>;
  // Where the prober's log entries go.
  using Report = DatabaseEvents::Report;
  enum class Outcome {
    kRan,            // the statement ran (its answer is the caller's)
    kConnectFailed,  // no server could be reached (or none was tried: they just failed)
    kFailed,         // a server rejected the statement
  };

  // `time_limit` bounds what a lookup spends on the servers (see above); a
  // server more than `max_lag` behind is avoided (0: lag never is).
  DatabasePool(DatabaseLogin login, size_t connections, std::chrono::seconds time_limit,
               std::chrono::seconds max_lag, ReadySpare ready_spare, Report report);
  // Ends the prober; closes every connection.
  ~DatabasePool();
  DatabasePool(const DatabasePool&) = delete;
  DatabasePool& operator=(const DatabasePool&) = delete;

  // Opens every connection, each to the first server that answers: false
  // when the first connection cannot be opened to any server, with the
  // client library's reason in *error (with several servers, each one's,
  // "host: reason; ...") and the last server tried in *failed_host; the
  // other connections are opened later by the lookups that need them.
  // Starts the prober when it succeeds. Call once.
  bool Connect(std::string* error, std::string* failed_host) EXCLUDES(pool_mutex_, prober_mutex_);

  // Runs `run` (unsigned int(DatabaseConnection&): 0 when the statement
  // ran, or the library's error) on a pooled connection, moving it to
  // another server and running it again there when the connection is lost.
  // On kConnectFailed or kFailed, *failed_host (when not null) names the
  // server that failed last, as the configuration wrote it.
  template <class Run>
  Outcome Use(Run&& run, std::string* failed_host) EXCLUDES(pool_mutex_) {
    using F = std::remove_reference_t<Run>;
    return UseWith([](void* f, DatabaseConnection& c) { return (*static_cast<F*>(f))(c); },
                   const_cast<void*>(static_cast<const void*>(&run)), failed_host);
  }

  // From now on no lookup tries to reach a server again, so a stop waits
  // for no more than the library calls already under way; ends the prober
  // and waits for it.
  void Shutdown() EXCLUDES(prober_mutex_);
  bool stopping() const { return stopping_.load(); }

  // Connections a lookup opened again after the first (on any server).
  uint64_t Reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  // Each server's state and counts, in the configuration's order.
  std::vector<DatabaseHostStats> HostStats() const EXCLUDES(pool_mutex_);

  // For the prober. The pooled connections open to each server, and last
  // the closed ones.
  std::vector<size_t> OpenOn() const EXCLUDES(pool_mutex_);
  // Closes the free connections that their server has closed.
  void CloseDead() EXCLUDES(pool_mutex_);
  // The server the connections are to move to (kNoHost: none), and the
  // spares of the last one made (closed by the caller).
  std::vector<DatabaseConnection> Prefer(size_t host) EXCLUDES(pool_mutex_);
  // Readies the open `spare` to the preferred server and swaps it in for a
  // free connection on another one, or keeps it for the next one released;
  // the library's error (and its text in *reason) when it could not be
  // readied.
  unsigned int Adopt(DatabaseConnection spare, std::string* reason) EXCLUDES(pool_mutex_);
  DatabaseServers& servers() { return servers_; }
  const DatabaseServers& servers() const { return servers_; }

 private:
  using Runner = unsigned int (*)(void* run, DatabaseConnection& connection);
  // steady_clock time by which a lookup stops trying further servers.
  using Deadline = std::chrono::steady_clock::time_point;
  enum class Run { kRan, kLost, kTimedOut, kFailed };

  Outcome UseWith(Runner runner, void* run, std::string* failed_host) EXCLUDES(pool_mutex_);
  // One run of `runner` on the open `connection`; when it was lost or
  // timed out, the library's reason in *reason.
  Run RunOnce(Runner runner, void* run, DatabaseConnection& connection, std::string* reason);
  // A lookup's connection to server `host` was lost (timed out: silent for
  // the whole time limit) for `reason`: marks the server and closes the
  // free connections to it.
  void GiveUpOn(size_t host, bool timed_out, std::string reason) EXCLUDES(pool_mutex_);

  DatabaseConnection Acquire() EXCLUDES(pool_mutex_);
  // Puts `connection` back; a spare takes its place when it is on another
  // server than the preferred one.
  void Release(DatabaseConnection connection) EXCLUDES(pool_mutex_);
  // Opens the closed pooled `connection` to the first server that answers:
  // those known to answer first, then those that failed (each at most once
  // a second, one lookup at a time), then those avoided. *failed gets the
  // last server that failed or was passed over; *errors (when not null)
  // each one's reason.
  bool Reopen(DatabaseConnection& connection, const Deadline* deadline, size_t* failed,
              std::string* errors) EXCLUDES(pool_mutex_);
  // Closes a pooled connection.
  void ClosePooled(DatabaseConnection& connection) EXCLUDES(pool_mutex_);
  // Closes the free connections to server `host`.
  void CloseFree(size_t host) EXCLUDES(pool_mutex_);
  // Takes the free connections for which `which` holds out of the pool,
  // closes them outside the lock (mysql_close talks to its server) and
  // puts them back closed: the lookup that takes one opens it again.
  template <class Which>
  void CloseFreeIf(Which which) EXCLUDES(pool_mutex_);

  // Constant after construction.
  const std::chrono::seconds time_limit_;
  const std::chrono::seconds max_lag_;
  const size_t pool_size_;
  const ReadySpare ready_spare_;
  const Report report_;
  DatabaseServers servers_;

  // The pool. A connection belongs to free_ (and so to this lock), or to
  // the one lookup that acquired it; a spare to spares_, or to the prober
  // while it opens it.
  mutable Mutex pool_mutex_;
  CondVar released_;
  std::vector<DatabaseConnection> free_ GUARDED_BY(pool_mutex_);
  std::vector<DatabaseConnection> spares_ GUARDED_BY(pool_mutex_);
  size_t preferred_ GUARDED_BY(pool_mutex_) = kNoHost;
  // Pooled connections open to each server; the last entry counts the
  // closed ones.
  std::vector<size_t> open_on_ GUARDED_BY(pool_mutex_);

  Mutex prober_mutex_;
  std::unique_ptr<DatabaseProber> prober_ GUARDED_BY(prober_mutex_);
  bool prober_stop_ GUARDED_BY(prober_mutex_) = false;

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> reconnects_{0};
};

}  // namespace vireod
