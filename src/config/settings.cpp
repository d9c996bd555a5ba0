#include "config/settings.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "common/errno_text.h"
#include "common/text.h"
#include "config/bind_list.h"
#include "config/file_text.h"
#include "config/ini_file.h"
#include "config/whole_number.h"

namespace vireod {

bool FileIsReadable(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK) == 0;
}

namespace {

// Every key of the Daemon section, as the documentation spells it.
constexpr std::string_view kKnownKeys[] = {
    "Port",
    "Bind",
    "ListenQueue",
    "UseMySQL",
    "MySQLDB",
    "MySQLScheme",
    "MySQLUser",
    "MySQLPwd",
    "MySQLConnections",
    "IdnLookup",
    "Timeout",
    "RequestTimeout",
    "MaxConnections",
    "MaxConnectionsPerIP",
    "RateLimit",
    "ProxyProtocol",
    "TrustedProxies",
    "MaxConfigSize",
    "RdapPort",
    "RdapBind",
    "RdapBaseUrl",
    "RdapNotice",
    "RdapCertificate",
    "RdapKey",
    "WhoisHost",
    "RdapCacheSize",
    "MetricsPort",
    "MetricsBind",
    "RedactContacts",
    "RedactedText",
    "RedactEmailText",
    "Disclaimer",
};

// Reads the first Daemon section by its keys, first occurrence winning,
// and says what it cannot use.
class DaemonReader {
 public:
  DaemonReader(const IniFile::Section* section, std::vector<ConfigWarning>* warnings)
      : section_(section), warnings_(warnings) {
    if (section_ == nullptr) return;
    for (size_t i = 0; i < section_->entries.size(); ++i) {
      const IniFile::Entry& entry = section_->entries[i];
      bool known = false;
      for (std::string_view key : kKnownKeys) known |= EqualsIgnoringAsciiCase(key, entry.key);
      if (!known) {
        Warn(entry.line, "unknown key '" + std::string(entry.key) + "' in section [Daemon]");
        continue;
      }
      const IniFile::Entry* first = Find(entry.key);
      if (first != &entry)
        Warn(entry.line, "'" + std::string(entry.key) + "' given again; line " +
                             std::to_string(first->line) + " counts");
    }
  }

  // Absent: `fallback`; present, even empty: its value.
  std::string Text(std::string_view key, std::string_view fallback) const {
    const IniFile::Entry* entry = Find(key);
    return std::string(entry != nullptr ? entry->value : fallback);
  }

  // Absent, empty or no whole number: `fallback`.
  int32_t Whole(std::string_view key, int32_t fallback) const {
    const IniFile::Entry* entry = Find(key);
    if (entry == nullptr || entry->value.empty()) return fallback;
    if (const std::optional<int32_t> value = ParseWholeNumber(entry->value)) return *value;
    Warn(entry->line, "'" + std::string(key) + "' is not a whole number: '" +
                          std::string(entry->value) + "'; the default applies");
    return fallback;
  }

  // A whole number from 0 to `max`.
  int32_t Count(std::string_view key, int32_t fallback, int32_t max = INT32_MAX) const {
    const int32_t value = Whole(key, fallback);
    if (value >= 0 && value <= max) return value;
    Warn(Find(key)->line, "'" + std::string(key) + "' is out of range: " + std::to_string(value) +
                              "; the default applies");
    return fallback;
  }

  // True exactly when the value starts with '1'; empty: `fallback`.
  bool Boolean(std::string_view key, bool fallback) const {
    const IniFile::Entry* entry = Find(key);
    if (entry == nullptr || entry->value.empty()) return fallback;
    if (entry->value[0] != '0' && entry->value[0] != '1')
      Warn(entry->line, "'" + std::string(key) + " = " + std::string(entry->value) +
                            "' is off: only a value that starts with 1 turns it on");
    return entry->value[0] == '1';
  }

  void Warn(int line, std::string message) const {
    if (warnings_ != nullptr) warnings_->push_back({line, std::move(message)});
  }
  int Line(std::string_view key) const {
    const IniFile::Entry* entry = Find(key);
    return entry != nullptr ? entry->line : 0;
  }

 private:
  const IniFile::Entry* Find(std::string_view key) const {
    if (section_ == nullptr) return nullptr;
    for (const IniFile::Entry& entry : section_->entries)
      if (EqualsIgnoringAsciiCase(entry.key, key)) return &entry;
    return nullptr;
  }

  const IniFile::Section* section_;
  std::vector<ConfigWarning>* warnings_;
};

// The bindings of a list of addresses (spaces removed) at `port`; an empty
// list is every IPv4 address.
std::vector<Binding> Bindings(const std::string& list, uint16_t port) {
  const std::string value = ReplaceAll(list, " ", "");
  if (value.empty()) return {{"0.0.0.0", port}};
  std::vector<Binding> bindings;
  for (std::string& item : SplitBindList(value)) bindings.push_back({std::move(item), port});
  return bindings;
}

}  // namespace

bool LoadDaemonSection(Settings& settings, std::string* error,
                       std::vector<ConfigWarning>* warnings) {
  if (!FileIsReadable(settings.config_path)) {
    *error = settings.config_path.empty() ? "No such file or directory" : ErrnoText(errno);
    return false;
  }
  std::string text;
  if (!ReadFileText(settings.config_path, kDefaultMaxConfigSize, &text, error)) return false;
  const IniFile ini = IniFile::Parse(std::move(text));
  const DaemonReader daemon(ini.FindSection("Daemon"), warnings);

  // The port's low 16 bits, as on the command line.
  const auto port =
      static_cast<uint16_t>(static_cast<uint32_t>(daemon.Whole("Port", settings.port)));
  settings.bindings = Bindings(daemon.Text("Bind", ""), port);
  settings.listen_queue = daemon.Whole("ListenQueue", kDefaultListenQueue);
  if (settings.listen_queue <= 0) settings.listen_queue = kDefaultListenQueue;

  settings.use_mysql = daemon.Boolean("UseMySQL", false);
  settings.mysql_host = daemon.Text("MySQLDB", "localhost");
  settings.mysql_database = daemon.Text("MySQLScheme", "whois");
  settings.mysql_user = daemon.Text("MySQLUser", "whois");
  settings.mysql_password = daemon.Text("MySQLPwd", "");
  settings.mysql_connections = daemon.Count("MySQLConnections", 1, 1024);
  if (settings.mysql_connections < 1) settings.mysql_connections = 1;
  settings.idn_lookup = daemon.Boolean("IdnLookup", false);

  settings.timeout = daemon.Count("Timeout", kDefaultTimeout);
  settings.request_timeout = daemon.Count("RequestTimeout", kDefaultRequestTimeout);
  settings.max_connections = daemon.Count("MaxConnections", 0);
  settings.max_connections_per_ip =
      daemon.Count("MaxConnectionsPerIP", kDefaultMaxConnectionsPerIp);
  settings.rate_limit = daemon.Count("RateLimit", 0);
  settings.proxy_protocol = daemon.Boolean("ProxyProtocol", false);
  std::string bad_item;
  if (std::optional<AddressSet> trusted =
          AddressSet::Parse(daemon.Text("TrustedProxies", ""), &bad_item)) {
    settings.trusted_proxies = std::move(*trusted);
  } else {
    // Trusting nobody is the safe default: a proxy's connections are refused.
    daemon.Warn(daemon.Line("TrustedProxies"), "'TrustedProxies' holds '" + bad_item +
                                                   "', no address or range; no proxy is trusted");
  }
  const int32_t max_config_size = daemon.Count("MaxConfigSize", 0);
  settings.max_config_size =
      max_config_size > 0 ? static_cast<size_t>(max_config_size) : kDefaultMaxConfigSize;

  settings.rdap_port = static_cast<uint16_t>(daemon.Count("RdapPort", 0, 65535));
  settings.rdap_bindings = Bindings(daemon.Text("RdapBind", ""), settings.rdap_port);
  settings.rdap_base_url = daemon.Text("RdapBaseUrl", "");
  settings.rdap_notice = daemon.Text("RdapNotice", "");
  settings.rdap_certificate = daemon.Text("RdapCertificate", "");
  settings.rdap_key = daemon.Text("RdapKey", "");
  settings.whois_host = daemon.Text("WhoisHost", "");
  settings.rdap_cache_size = daemon.Count("RdapCacheSize", kDefaultRdapCacheSize, 1 << 20);
  settings.metrics_port = static_cast<uint16_t>(daemon.Count("MetricsPort", 0, 65535));
  settings.metrics_bind = daemon.Text("MetricsBind", "127.0.0.1");

  settings.redact_contacts = daemon.Boolean("RedactContacts", false);
  settings.redacted_text = daemon.Text("RedactedText", "REDACTED FOR PRIVACY");
  settings.redact_email_text = daemon.Text("RedactEmailText", "");
  settings.disclaimer = ReplaceAll(daemon.Text("Disclaimer", ""), "\\n", "\n");
  if (warnings != nullptr)
    std::stable_sort(
        warnings->begin(), warnings->end(),
        [](const ConfigWarning& a, const ConfigWarning& b) { return a.line < b.line; });
  return true;
}

}  // namespace vireod
