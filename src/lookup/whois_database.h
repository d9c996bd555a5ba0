// WhoisDatabase: the table whois on one database server or several, over a
// pool of client connections, each used by one lookup at a time, with the
// SELECT prepared once per connection (the key is a bound parameter, so no
// key can change what the statement does).
//
// The servers are an order of preference: each connection is open to the
// first one that answered it. A lookup runs the SELECT on its connection as
// it is; only when the library reports the connection lost (the server gone,
// shut down, or killing it) or the server silent for the time limit does the
// lookup move the connection to the first server that answers (the same one,
// when it is back) and run the SELECT again there, so a failover costs a
// lookup time, not its row. Servers known to answer are tried before those
// that failed. A server that failed is not tried again for a second, and
// only one lookup at a time tries to reconnect to a server that failed; the
// others move on to the next server, or give up when there is none.
//
// A lookup spends about one time limit at most on the whole list: with one
// server each connection attempt, read and write may take the whole limit;
// with several, a third of it (a second at least), and no further server is
// tried once less than that is left.
//
// Coming back to an earlier server never costs a lookup anything. With
// several servers, a prober thread (started by Connect, ended by Shutdown)
// tries the servers earlier than the ones in use every three seconds; when
// one answers, it opens and prepares fresh connections to it ("spares"),
// each of which takes the place of a pooled connection on a later server as
// soon as that one is free. The connection it replaces is closed outside the
// pool's lock.
//
// Thread safe.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "config/database_hosts.h"
#include "lookup/database_host_stats.h"
#include "lookup/record.h"
#include "lookup/record_database.h"

namespace vireod {

// What it takes to log in; the password is never shown anywhere.
struct DatabaseLogin {
  std::vector<DatabaseHost> hosts;  // at least one, in order of preference
  std::string user;
  std::string password;
  std::string database;
};

class WhoisDatabase final : public RecordDatabase {
 public:
  // `time_limit` bounds what a lookup spends on the servers (see above).
  WhoisDatabase(DatabaseLogin login, size_t connections,
                std::chrono::seconds time_limit = std::chrono::seconds(5));
  // Ends the prober; closes every connection.
  ~WhoisDatabase() override;
  WhoisDatabase(const WhoisDatabase&) = delete;
  WhoisDatabase& operator=(const WhoisDatabase&) = delete;

  // Opens every connection, each to the first server that answers: the
  // configured user, password and database, the host's port (0: the
  // client library's default, and no socket path), character set utf8mb4.
  // False when the first connection cannot be opened to any server, with
  // the client library's reason in *error (with several servers, each
  // one's, "host: reason; ...") and the last server tried in *failed_host;
  // the other connections are opened later by the lookups that need them.
  // With several servers, starts the prober. Call once.
  bool Connect(std::string* error = nullptr, std::string* failed_host = nullptr) override
      EXCLUDES(pool_mutex_, prober_mutex_);

  // The record of `key`: the first row that the SELECT by domain_name finds
  // and whose domain_name, lower-cased as a query is (LowerCaseUtf8), is
  // `key` byte for byte; rows that the table's collation matched otherwise
  // are not the record. Its 46 values, NULL as empty text and every value
  // cut at its first NUL byte.
  DatabaseOutcome Find(std::string_view key, Record* record, std::string* failed_host) override
      EXCLUDES(pool_mutex_);

  // From now on no lookup tries to reach a server again, so a stop waits
  // for no more than the library calls already under way; ends the prober
  // and waits for it.
  void Shutdown() override EXCLUDES(prober_mutex_);

  // Connections a lookup opened again after the first (on any server).
  uint64_t Reconnects() const override { return reconnects_.load(std::memory_order_relaxed); }

  // Each server's state and counts, in the configuration's order.
  std::vector<DatabaseHostStats> HostStats() const override EXCLUDES(pool_mutex_);

 private:
  struct Connection;
  using ConnectionPtr = std::unique_ptr<Connection>;
  struct Server;
  enum class Run { kRow, kNoRow, kLost, kTimedOut, kFailed };
  // steady_clock time by which a lookup stops trying further servers.
  using Deadline = std::chrono::steady_clock::time_point;

  ConnectionPtr Acquire() EXCLUDES(pool_mutex_);
  // Puts `connection` back; a spare on an earlier server takes its place.
  void Release(ConnectionPtr connection) EXCLUDES(pool_mutex_);
  // Opens the closed pooled `connection` to the first server that answers:
  // those known to answer first, then those that failed (each at most once
  // a second, one lookup at a time). *failed gets the last server that
  // failed or was passed over; *errors (when not null) each one's reason.
  bool Reopen(Connection* connection, const Deadline* deadline, size_t* failed, std::string* errors)
      EXCLUDES(pool_mutex_);
  // Opens `connection` (closed) to server `host`; counts the attempt and
  // marks the server up, or down for a second.
  bool Open(Connection* connection, size_t host, std::string* error = nullptr);
  // Closes a pooled connection.
  void ClosePooled(Connection* connection) EXCLUDES(pool_mutex_);
  // Closes the free connections to server `host`.
  void CloseFree(size_t host) EXCLUDES(pool_mutex_);
  // Prepares the SELECT on an open connection: 0, or the library's error.
  unsigned int Prepare(Connection* connection);
  Run Execute(Connection* connection, std::string_view key, Record* record);
  // The value of `column` in the row just fetched; false when the library
  // cannot give it.
  bool FetchValue(Connection* connection, size_t column, std::string* value);
  bool Down(size_t host) const;
  bool AllDown() const;
  void MarkDown(size_t host);
  void MarkFailed(size_t host);
  void MarkUp(size_t host);
  std::string HostText(size_t host) const;

  // The prober's thread, and one round of it.
  void Probe() EXCLUDES(prober_mutex_);
  void ProbeRound() EXCLUDES(pool_mutex_);
  // Swaps `spare` in for a free connection on a later server, or keeps it
  // for the next one released.
  void Adopt(ConnectionPtr spare) EXCLUDES(pool_mutex_);

  // Constant after construction.
  const DatabaseLogin login_;
  const std::chrono::seconds time_limit_;
  // What one connection attempt, read or write may take.
  const std::chrono::seconds attempt_limit_;
  const size_t pool_size_;
  std::vector<std::unique_ptr<Server>> servers_;

  // The pool. A connection belongs to free_ (and so to this lock), or to
  // the one lookup that acquired it; a spare to spares_, or to the prober
  // while it opens it.
  mutable Mutex pool_mutex_;
  CondVar released_;
  std::vector<ConnectionPtr> free_ GUARDED_BY(pool_mutex_);
  std::vector<ConnectionPtr> spares_ GUARDED_BY(pool_mutex_);
  // Pooled connections open to each server; the last entry counts the
  // closed ones.
  std::vector<size_t> open_on_ GUARDED_BY(pool_mutex_);

  Mutex prober_mutex_;
  CondVar prober_wake_;
  std::thread prober_ GUARDED_BY(prober_mutex_);
  bool prober_stop_ GUARDED_BY(prober_mutex_) = false;

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> last_failed_{0};  // the server that failed last
  std::atomic<uint64_t> reconnects_{0};
};

}  // namespace vireod
