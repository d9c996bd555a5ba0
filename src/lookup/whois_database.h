// WhoisDatabase: the table whois over the service's one client connection.
//
// Thread safe: lookups from many threads share the connection, one at a
// time, under the lock that sits beside the handle it guards.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "common/mutex.h"
#include "lookup/record.h"

namespace vireod {

// What it takes to log in; the password is never shown anywhere.
struct DatabaseLogin {
  std::string host;
  std::string user;
  std::string password;
  std::string database;
};

enum class DatabaseOutcome {
  kFound,          // the record holds the first row's 46 values
  kNoRecord,       // no row, or no result set
  kConnectFailed,  // the connection was down and (re)connecting failed
  kQueryFailed,    // the server rejected the SELECT
};

class WhoisDatabase {
 public:
  explicit WhoisDatabase(DatabaseLogin login);
  ~WhoisDatabase();
  WhoisDatabase(const WhoisDatabase&) = delete;
  WhoisDatabase& operator=(const WhoisDatabase&) = delete;

  // Opens the connection: the configured host, user, password and database,
  // port 0 and no socket path (the client library's defaults), then the
  // "utf8" character set. Connecting, and every later read or write on the
  // connection, gives up after 5 s. False when the server refuses.
  bool Connect() EXCLUDES(mutex_);

  // Looks `key` up: ping, one reconnection when the ping fails, one SELECT
  // with the key escaped for the connection, first row only, NULL as empty
  // text and every value cut at its first NUL byte.
  DatabaseOutcome Find(std::string_view key, Record* record) EXCLUDES(mutex_);

 private:
  // mysql_real_connect on handle_ with the login and time limits.
  bool ConnectHandle() REQUIRES(mutex_);

  const DatabaseLogin login_;
  Mutex mutex_;
  // Null until Connect succeeds. The handle keeps its place while the server
  // is down: a reconnection uses it again.
  MYSQL* handle_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace vireod
