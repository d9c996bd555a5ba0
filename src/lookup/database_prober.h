// DatabaseProber: the thread that watches the database servers in the
// background, and with several of them tells the pool which one its
// connections are to be on.
//
// Every second it reads each server's replication position (SELECT
// @@gtid_current_pos, which any user may read) on a connection of its own
// to that server ("the watch"). The watch is opened afresh every 10
// seconds, so that the time a connection takes and whether the server still
// lets one in are known of every server, not only of the one in use; a
// watch the server has closed (its wait_timeout) is opened again at once.
// A closed watch is otherwise opened again at most every three seconds, and
// not while the server is down; a watch that fails marks its server failed
// (down, when it was silent for the time limit), one that answers marks it
// up. Each round also closes the free pooled connections their servers
// have closed.
//
// With several servers, a ReplicationTracker gives each server's lag from
// the positions, and the servers to avoid: held back from a failback until
// they have what the servers in use had, or lagging more than `max_lag`.
// The first server that answers and is not avoided is preferred: the
// prober opens spares to it, which take the places of the pooled
// connections on every other server.
//
// What the rounds show goes to `report` as log entries (DatabaseEvents); a
// server that gives no position (not MariaDB, no GTID) is warned of once.
//
// Owned by the pool; its thread runs from construction to destruction.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "lookup/database_connection.h"
#include "lookup/database_pool.h"
#include "lookup/gtid_position.h"
#include "lookup/replication_tracker.h"

namespace vireod {

class DatabaseProber {
 public:
  // Starts the thread, which runs its first round at once.
  DatabaseProber(DatabasePool& pool, std::chrono::seconds max_lag, DatabasePool::Report report);
  // Ends the thread, after the library call under way.
  ~DatabaseProber() EXCLUDES(mutex_);
  DatabaseProber(const DatabaseProber&) = delete;
  DatabaseProber& operator=(const DatabaseProber&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  void Run() EXCLUDES(mutex_);
  void Round();
  // Reads server `host`'s position on its watch, opening the watch first
  // when it is closed and due (or due to be opened afresh). *seen says
  // whether the server answered, failed (and why) or was not tried; when it
  // answered, *position is its position, nullopt when it gives none.
  void Watch(size_t host, std::optional<GtidPosition>* position, DatabaseEvents::Seen* seen);
  // Opens the watch of `host` afresh; false (and why, in *seen) when the
  // server does not let it in.
  bool OpenWatch(size_t host, Clock::time_point now, DatabaseEvents::Seen* seen);
  // Each server's lag as the tracker has it now, for the log.
  std::optional<double> LagOf(size_t host, Clock::time_point now) const;
  // Spares to `host` (kNoHost: none), one for each pooled connection that
  // is on another server or closed.
  void MoveTo(size_t host, const std::vector<size_t>& open_on);

  DatabasePool& pool_;
  DatabaseServers& servers_;
  const DatabasePool::Report report_;

  // The thread's alone.
  ReplicationTracker tracker_;
  DatabaseEvents events_;
  std::vector<DatabaseConnection> watches_;
  std::vector<Clock::time_point> next_attempt_;  // to open a closed watch
  std::vector<Clock::time_point> renew_at_;      // to open an open watch afresh
  std::vector<bool> warned_;

  Mutex mutex_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace vireod
