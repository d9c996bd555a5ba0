// WhoisDatabase: the table whois over a pool of client connections, each
// used by one lookup at a time, with the SELECT prepared once per
// connection (the key is a bound parameter, so no key can change what the
// statement does).
//
// A lookup runs the SELECT first; only when the library reports that the
// server has gone or the connection was lost does it reconnect, once, and
// run it again. A server that does not answer costs each lookup at most one
// time limit; after a failed attempt to reach it, lookups in the next second
// do not try again, and only one lookup at a time tries to reconnect.
//
// Thread safe.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "lookup/record.h"
#include "lookup/record_database.h"

namespace vireod {

// What it takes to log in; the password is never shown anywhere.
struct DatabaseLogin {
  std::string host;
  std::string user;
  std::string password;
  std::string database;
};

class WhoisDatabase final : public RecordDatabase {
 public:
  // Connecting, and every read or write on a connection, gives up after
  // `time_limit`.
  WhoisDatabase(DatabaseLogin login, size_t connections,
                std::chrono::seconds time_limit = std::chrono::seconds(5));
  ~WhoisDatabase() override;
  WhoisDatabase(const WhoisDatabase&) = delete;
  WhoisDatabase& operator=(const WhoisDatabase&) = delete;

  // Opens every connection: the configured host, user, password and
  // database, port 0 and no socket path (the client library's defaults),
  // character set utf8mb4. False, with the client library's reason in
  // *error, when the first cannot be opened; the others are retried by the
  // lookups that need them.
  bool Connect(std::string* error = nullptr) override EXCLUDES(mutex_);

  // The record of `key`: the first row that the SELECT by domain_name finds
  // and whose domain_name, lower-cased as a query is (LowerCaseUtf8), is
  // `key` byte for byte; rows that the table's collation matched otherwise
  // are not the record. Its 46 values, NULL as empty text and every value
  // cut at its first NUL byte. kFound, kNoRecord, or the failure, with the
  // configured host in *failed_host.
  DatabaseOutcome Find(std::string_view key, Record* record,
                       std::string* failed_host = nullptr) override EXCLUDES(mutex_);

  // From now on no lookup tries to reach the server again, so a stop waits
  // for no more than the library calls already under way.
  void Shutdown() override { stopping_ = true; }

  // Connections a lookup opened again after the first.
  uint64_t Reconnects() const override { return reconnects_.load(std::memory_order_relaxed); }

 private:
  struct Connection;
  enum class Run { kRow, kNoRow, kLost, kTimedOut, kFailed };

  Connection* Acquire() EXCLUDES(mutex_);
  void Release(Connection* connection) EXCLUDES(mutex_);
  // (Re)opens `connection`, when no other lookup is at it and the server
  // did not just fail; marks the server down for a second when it fails.
  bool Reconnect(Connection* connection);
  bool Open(Connection* connection, std::string* error = nullptr);
  // Prepares the SELECT on an open connection: 0, or the library's error.
  unsigned int Prepare(Connection* connection);
  Run Execute(Connection* connection, std::string_view key, Record* record);
  // The value of `column` in the row just fetched; false when the library
  // cannot give it.
  bool FetchValue(Connection* connection, size_t column, std::string* value);
  bool Down() const;
  void MarkDown();

  const DatabaseLogin login_;
  const std::chrono::seconds time_limit_;
  std::vector<std::unique_ptr<Connection>> connections_;  // constant after construction

  Mutex mutex_;
  CondVar released_;
  std::vector<Connection*> free_ GUARDED_BY(mutex_);

  std::atomic<bool> stopping_{false};
  std::atomic<bool> reconnecting_{false};  // one lookup at a time tries
  std::atomic<int64_t> down_until_{0};     // steady-clock ns: no attempts before
  std::atomic<uint64_t> reconnects_{0};
};

}  // namespace vireod
