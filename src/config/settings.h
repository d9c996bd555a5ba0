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
#include "common/ip_address.h"

namespace vireod {

inline constexpr uint16_t kDefaultPort = 43;
inline constexpr uint8_t kDefaultLogLevel = 2;
inline constexpr std::string_view kDefaultConfigPath = "/etc/vireod.conf";
// Backlog of every listening socket; the kernel caps it at somaxconn.
inline constexpr int kDefaultListenQueue = 4096;
// Seconds a connection may make no progress before it is ended.
inline constexpr int kDefaultTimeout = 60;
// Seconds a whole request may take to arrive, however steadily it comes.
inline constexpr int kDefaultRequestTimeout = 60;
// MiB of RDAP responses kept for reuse.
inline constexpr int kDefaultRdapCacheSize = 64;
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
  int request_timeout = kDefaultRequestTimeout;              // seconds; 0: no limit
  int max_connections = 0;                                   // 0: as many as descriptors allow
  int max_connections_per_ip = kDefaultMaxConnectionsPerIp;  // 0: no cap
  int rate_limit = 0;           // queries per minute and client address; 0: off
  bool proxy_protocol = false;  // trusted peers start with a PROXY header
  AddressSet trusted_proxies;

  // RDAP and metrics (port 0: off).
  uint16_t rdap_port = 0;
  std::vector<Binding> rdap_bindings;  // at rdap_port
  std::string rdap_base_url;           // empty: from the request's Host header
  std::string rdap_notice;
  std::string rdap_certificate, rdap_key;       // both set: HTTPS
  std::string whois_host;                       // shown as port43
  int rdap_cache_size = kDefaultRdapCacheSize;  // MiB; 0: no cache
  uint16_t metrics_port = 0;
  std::string metrics_bind = "127.0.0.1";

  // Privacy.
  bool redact_contacts = false;
  std::string redacted_text = "REDACTED FOR PRIVACY";
  std::string redact_email_text;  // empty: redacted_text
  std::string disclaimer;         // "\n" in the file stands for a line end
};

// A problem in the Daemon section that does not stop the start: the line it
// is on (0: none), and what.
struct ConfigWarning {
  int line = 0;
  std::string message;
};

// Reads section Daemon of settings.config_path into `settings`: one binding
// per item of Bind (spaces removed), or 0.0.0.0 when Bind is empty, every
// binding at the port of key Port (low 16 bits), which defaults to
// settings.port; then the database keys and ListenQueue.
//
// Returns false, changing nothing and with the reason in *error, when the
// file is missing, the process may not read it (an empty path counts as
// missing), or it is no regular file no larger than the default size limit.
// A key the service does not know, a key given twice, and a value that does
// not convert (the setting keeps its default) go to *warnings.
bool LoadDaemonSection(Settings& settings, std::string* error,
                       std::vector<ConfigWarning>* warnings = nullptr);

// True when `path` names an existing file the process may read.
bool FileIsReadable(const std::string& path);

}  // namespace vireod
