// Records in the MySQL table whois, over the service's one client connection.
#pragma once

#include <mysql.h>

#include <string_view>

#include <string>

#include "lookup/record.h"

namespace vireod {

// What it takes to log in; the password is never shown anywhere.
struct TMySQLLogin {
  const std::string& Host;
  const std::string& User;
  const std::string& Password;
  const std::string& Database;
};

// mysql_real_connect on `handle` with the configured host, user, password
// and database (port 0 and no socket path: the client library's defaults),
// then the "utf8" character set. Connecting, and every later read or write
// on the handle, gives up after 5 s. Returns the connected handle, or nullptr.
MYSQL* ConnectWhoisDatabase(MYSQL* handle, const TMySQLLogin& login);

enum class TDatabaseOutcome {
  kFound,          // *record holds the first row's 46 values
  kNoRecord,       // no row, or no result set
  kConnectFailed,  // the connection was down and reconnecting failed
  kQueryFailed,    // the server rejected the SELECT
};

// Looks `key` up in table whois: ping, one reconnection on the same handle
// when the ping fails (replacing *connection on success), one SELECT with
// the key escaped for the connection, first row only, NULL as empty text
// and every value cut at its first NUL byte. The result set is freed on
// every path.
//
// The caller holds the lock that guards *connection for the whole call.
TDatabaseOutcome FindWhoisRow(MYSQL** connection, const TMySQLLogin& login,
                              std::string_view key, Record* record);

}  // namespace vireod
