// The private MariaDB server that tests/support/mariadb.sh runs for the
// test suite (CTest fixture "mariadb"), and its replica: a second server on
// a port of its own, with the same whois users and password, that applies
// what the first one writes (MariaDB replication). Tests write to the
// first, the primary, only.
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
  // A database `name` with an empty whois table as older schemas made it,
  // domain_name compared by utf8mb4_unicode_ci (accents and case ignored,
  // every four-byte character alike), readable by user whois.
  static bool CreateCaseInsensitiveTable(std::string_view name);
  // A database `name` with an empty whois table and the tables of
  // db/rdap.sql; user whois may read them all when `grant_all`, otherwise
  // the whois table alone.
  static bool CreateRegistryDatabase(std::string_view name, bool grant_all = true);
  // The first column of the first row `query` gives, run as root in
  // database whois; empty when there is none or the query fails.
  static std::string Value(std::string_view query);

  // The replica, as the functions above the primary.
  static uint16_t ReplicaPort();
  static bool ReplicaStart();
  static bool ReplicaStop();
  static bool ReplicaPause();
  static bool ReplicaResume();
  static std::string ReplicaValue(std::string_view query);
  // The replica stops applying what it receives (its SQL thread), also
  // across ReplicaStop and ReplicaStart, or applies again.
  static bool ReplicaApplyStop();
  static bool ReplicaApplyStart();
  // Waits until the replica has applied everything the primary wrote;
  // false when it has not within 30 s (or is not running).
  static bool SyncReplica();

  // Environment that points the client library at the private server.
  static std::map<std::string, std::string> ClientEnv();
  // Daemon keys that make vireod use it over TCP as user whois.
  static std::string DaemonKeys(std::string_view password = "",
                                std::string_view database = "whois");
};

}  // namespace vireod::testing
