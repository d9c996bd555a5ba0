// Settings: everything the command line and the Daemon section of the
// configuration file decide for one run. Built by the start sequence
// (ParseCommandLine, then LoadDaemonSection) and read-only from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/binding.h"

namespace vireod {

inline constexpr uint16_t kDefaultPort = 43;
inline constexpr uint8_t kDefaultLogLevel = 2;
inline constexpr std::string_view kDefaultConfigPath = "/etc/vireod.conf";
// Backlog of every listening socket; the kernel caps it at somaxconn.
inline constexpr int kDefaultListenQueue = 4096;
// Seconds a connection may make no progress before it is ended.
inline constexpr int kDefaultTimeout = 60;
inline constexpr int kDefaultMaxConnectionsPerIp = 32;
// A larger configuration file counts as unreadable; it is never read whole.
inline constexpr size_t kDefaultMaxConfigSize = 256 * 1024 * 1024;

struct Settings {
  // From the command line.
  uint16_t port = kDefaultPort;  // the default of the Port key; never bound itself
  uint8_t log_level = kDefaultLogLevel;
  std::string config_path{kDefaultConfigPath};

  // From the Daemon section.
  std::vector<Binding> bindings;  // at least one entry after a successful load
  int listen_queue = kDefaultListenQueue;
  bool use_mysql = false;
  std::string mysql_host = "localhost";
  std::string mysql_database = "whois";
  std::string mysql_user = "whois";
  std::string mysql_password;  // only ever passed to the client library
  int mysql_connections = 1;   // shared by the lookups, one lookup each at a time
  bool idn_lookup = false;     // a key without a record is tried in its other IDN form
  // Applies to lookups; the start reads the file under the default limit.
  size_t max_config_size = kDefaultMaxConfigSize;
  int timeout = kDefaultTimeout;                             // seconds; 0: no limit
  int max_connections = 0;                                   // 0: as many as descriptors allow
  int max_connections_per_ip = kDefaultMaxConnectionsPerIp;  // 0: no cap
  int rate_limit = 0;  // queries per minute and client address; 0: off
};

// Reads section Daemon of settings.config_path into `settings`: one binding
// per item of Bind (spaces removed), or 0.0.0.0 when Bind is empty, every
// binding at the port of key Port (low 16 bits), which defaults to
// settings.port; then the database keys and ListenQueue.
//
// Returns false, changing nothing and with the reason in *error, when the
// file is missing, the process may not read it (an empty path counts as
// missing), or it is no regular file no larger than the default size limit.
bool LoadDaemonSection(Settings& settings, std::string* error);

// True when `path` names an existing file the process may read.
bool FileIsReadable(const std::string& path);

}  // namespace vireod
