// The private MariaDB server that tests/support/mariadb.sh runs for the
// test suite (CTest fixture "mariadb").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vireod::testing {

class MariaDb {
 public:
  static uint16_t Port();
  static std::string Password();
  static std::string Socket();
  // Runs SQL as root in database whois; true on success.
  static bool Sql(std::string_view statements);
  static bool Start();
  static bool Stop();
  static bool Kill();
  // SIGSTOP / SIGCONT: a server that accepts connections but never answers.
  static bool Pause();
  static bool Resume();
  // Environment that points the client library at the private server.
  static std::map<std::string, std::string> ClientEnv();
  // Daemon keys that make vireod use it over TCP as user whois.
  static std::string DaemonKeys(std::string_view password = "");
};

}  // namespace vireod::testing
