// DatabaseProber: with several database servers, the thread that watches
// them all and tells the pool which one its connections are to be on.
//
// Every second it reads each server's replication position (SELECT
// @@gtid_current_pos, which any user may read) on a connection of its own
// to that server ("the watch"). A closed watch is opened again at most every
// three seconds, and not while the server is down; a watch that fails marks
// its server failed (down, when it was silent for the time limit), one that
// answers marks it up. From the positions, a ReplicationTracker gives each
// server's lag and the servers to avoid: held back from a failback until
// they have what the servers in use had, or lagging more than `max_lag`.
// The first server that answers and is not avoided is preferred: the
// prober opens spares to it, which take the places of the pooled
// connections on every other server.
//
// A server that gives no position (not MariaDB, no GTID) is warned of once,
// through `warn`.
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
  DatabaseProber(DatabasePool& pool, std::chrono::seconds max_lag, DatabasePool::Warn warn);
  // Ends the thread, after the library call under way.
  ~DatabaseProber() EXCLUDES(mutex_);
  DatabaseProber(const DatabaseProber&) = delete;
  DatabaseProber& operator=(const DatabaseProber&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  void Run() EXCLUDES(mutex_);
  void Round();
  // Reads server `host`'s position on its watch, opening the watch first
  // when it is closed and due. False when the server does not answer;
  // otherwise *position is its position, nullopt when it gives none.
  bool Watch(size_t host, std::optional<GtidPosition>* position);
  // Spares to `host` (kNoHost: none), one for each pooled connection that
  // is on another server or closed.
  void MoveTo(size_t host, const std::vector<size_t>& open_on);

  DatabasePool& pool_;
  DatabaseServers& servers_;
  const DatabasePool::Warn warn_;

  // The thread's alone.
  ReplicationTracker tracker_;
  std::vector<DatabaseConnection> watches_;
  std::vector<Clock::time_point> next_attempt_;  // to open a closed watch
  std::vector<bool> warned_;

  Mutex mutex_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace vireod
