// Settings: everything the command line and the Daemon section of the
// configuration file decide for one run. Built by the start sequence
// (ParseCommandLine, then LoadDaemonSection) and read-only from then on.
//
// The keys of the Daemon section, their kinds, defaults, ranges and help
// are declared once, in config/daemon_keys.cpp; the fields below are where
// their values go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/binding.h"
#include "common/ip_address.h"
#include "config/database_hosts.h"
#include "config/ini_file.h"
#include "config/tls_priorities.h"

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
// MiB of database answers kept for reuse, when RecordCacheSeconds is set.
inline constexpr int kDefaultRecordCacheSize = 64;
inline constexpr int kDefaultMaxConnectionsPerIp = 32;
// Seconds a database server may lag behind the most advanced one listed.
inline constexpr int kDefaultDatabaseMaxLag = 30;
// The database server when MySQLDB names none that can be used.
inline constexpr std::string_view kDefaultDatabaseHost = "localhost";
// A larger configuration file counts as unreadable; it is never read whole.
inline constexpr size_t kDefaultMaxConfigSize = 256 * 1024 * 1024;

// What RDAP responses are held to: RFC 9083 alone (kNone), or the gTLD RDAP
// Profile (its Response Profile and Technical Implementation Guide).
enum class RdapProfile { kNone, kGtld };

struct Settings {
  // From the command line; `port` then takes the file's Port key.
  uint16_t port = kDefaultPort;        // of every WHOIS binding
  std::optional<int32_t> port_option;  // -p as given, before its low 16 bits are taken
  uint8_t log_level = kDefaultLogLevel;
  std::string config_path{kDefaultConfigPath};

  // From the Daemon section.
  std::vector<Binding> bindings;  // at least one entry after a successful load
  int listen_queue = kDefaultListenQueue;
  bool use_mysql = false;
  std::string mysql_host{kDefaultDatabaseHost};  // MySQLDB as written (the default when unusable)
  // mysql_host read as a list: the servers in order of preference, at least one.
  std::vector<DatabaseHost> mysql_hosts{DefaultPortHost(std::string(kDefaultDatabaseHost))};
  std::string mysql_database = "whois";
  std::string mysql_user = "whois";
  std::string mysql_password;                  // only ever passed to the client library
  std::string mysql_password_file;             // as configured; its content went to mysql_password
  int mysql_connections = 1;                   // shared by the lookups, one lookup each at a time
  int mysql_max_lag = kDefaultDatabaseMaxLag;  // seconds; 0: lag is not checked
  bool idn_lookup = false;       // a key without a record is tried in its other IDN form
  int record_cache_seconds = 0;  // database answers kept this long; 0: not kept
  int record_cache_size = kDefaultRecordCacheSize;  // MiB
  // WHOIS replies of database records carry their name servers (table
  // rdap_domain_host) as lines 47-56.
  bool whois_name_servers_from_database = false;
  // Applies to lookups; the start reads the file under the default limit.
  size_t max_config_size = kDefaultMaxConfigSize;
  int timeout = kDefaultTimeout;                             // seconds; 0: no limit
  int request_timeout = kDefaultRequestTimeout;              // seconds; 0: no limit
  int max_connections = 0;                                   // 0: as many as descriptors allow
  int max_connections_per_ip = kDefaultMaxConnectionsPerIp;  // 0: no cap
  int rate_limit = 0;           // queries per minute and client address; 0: off
  bool proxy_protocol = false;  // trusted peers start WHOIS connections with a PROXY header
  AddressSet trusted_proxies;

  // RDAP and metrics (port 0: off).
  uint16_t rdap_port = 0;
  std::vector<Binding> rdap_bindings;  // at rdap_port
  bool rdap_proxy_protocol = false;    // trusted peers start RDAP connections with a PROXY header
  // The header a trusted peer names an RDAP client with: "X-Forwarded-For"
  // or "Forwarded", spelled so.
  std::string rdap_client_header = "X-Forwarded-For";
  std::string rdap_base_url;  // empty: from the request's Host header
  std::string rdap_notice;
  RdapProfile rdap_profile = RdapProfile::kNone;
  std::string rdap_terms_url;                              // the terms-of-service link; empty: none
  std::string rdap_certificate, rdap_key;                  // both set: HTTPS
  std::string rdap_tls_priorities{kDefaultTlsPriorities};  // GnuTLS priority string of HTTPS
  std::string whois_host;                                  // shown as port43
  int rdap_cache_size = kDefaultRdapCacheSize;             // MiB; 0: no cache
  int rdap_search_limit = 0;  // results a search page holds at most; 0: no searches
  uint16_t metrics_port = 0;
  std::string metrics_bind = "127.0.0.1";

  // Privacy.
  bool redact_contacts = false;
  std::string redacted_text = "REDACTED FOR PRIVACY";
  std::string redact_email_text;  // empty: redacted_text
  std::string disclaimer;         // "\n" in the file stands for a line end

  // Operation.
  bool append_log = false;  // the log is appended to, not emptied, at the start
  std::string access_log;   // one JSON line per query and refused connection; empty: none
  bool access_log_mask_clients = false;  // clients as their /24 or /48, without the port
  std::string pid_file;                  // empty: none
};

// RedactEmailText as a URI a person can be reached at, for RDAP's
// contact-uri: a web address (http, https) or a mailto: URI as it is, an
// e-mail address as a mailto: URI; nullopt for any other text (blanks or
// control characters in it, say).
std::optional<std::string> ContactUri(std::string_view text);

// A problem in the Daemon section: the line it is on (0: none), and what.
// A warning leaves the setting at its default and the start goes on; an
// error stops the start.
struct ConfigProblem {
  enum class Severity { kWarning, kError };
  int line = 0;
  Severity severity = Severity::kWarning;
  std::string message;
};

// "PATH:LINE: warning: MESSAGE" ("PATH: error: MESSAGE" without a line),
// the form of every configuration problem on standard error.
std::string ProblemText(const std::string& path, const ConfigProblem& problem);

// What a load is for. kCheck (vireod -t) also reports as errors what a
// start would refuse only later, when it binds or starts RDAP: a Bind,
// RdapBind or MetricsBind entry that is no address, two listeners whose
// bindings overlap, a certificate without its key, a certificate or key
// that cannot be read, an RdapTlsPriorities GnuTLS cannot read, RdapProfile = gtld
// without RdapTermsUrl. It reports as an error a section
// named within two edits of Daemon that holds a Daemon key ([Deamon] with Port), which the start
// only warns of, and warns of what the start takes silently: no Daemon section, a port (Port, or
// -p) outside 1 to 65535.
enum class LoadPurpose { kStart, kCheck };

// A section whose name is a slip of "Daemon" ([Deamon], [ Daemon ], within
// two edits, ASCII case ignored) and that holds a key of the Daemon
// section: the first such entry, or null. A start reads such a section as
// a domain record and every Daemon key there as a record field, so the
// service would run on its defaults.
const IniFile::Entry* MisnamedDaemonKey(const IniFile::Section& section);

// Reads section Daemon of settings.config_path into `settings`, key by key
// as config/daemon_keys.cpp declares them (first occurrence of a key wins).
//
// Returns false, changing nothing and with the reason in *error, when the
// file is missing, the process may not read it (an empty path counts as
// missing), or it is no regular file no larger than the default size limit.
// Otherwise every problem goes to *problems, in line order: a key the
// service does not know, a key given twice, a value that does not convert
// (the setting keeps its default), a MySQLPwdFile others may read, a
// section that looks meant as [Daemon] are warnings; an unreadable
// MySQLPwdFile is an error, and so is, for kCheck, what LoadPurpose says.
// Returns false when there is an error (*error is then empty).
bool LoadDaemonSection(Settings& settings, std::string* error,
                       std::vector<ConfigProblem>* problems = nullptr,
                       LoadPurpose purpose = LoadPurpose::kStart);

// AppendLog of the file at `config_path` by the same rule, without
// reporting anything (the start's load does that): false when the file
// cannot be read. The log is opened, and the choice made, before the load.
bool ReadAppendLog(const std::string& config_path);

// True when `path` names an existing file the process may read.
bool FileIsReadable(const std::string& path);

}  // namespace vireod
