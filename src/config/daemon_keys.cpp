#include "config/daemon_keys.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/binding.h"
#include "common/ip_address.h"
#include "common/text.h"
#include "config/bind_list.h"
#include "config/database_hosts.h"
#include "config/key_checks.h"
#include "config/password_file.h"
#include "config/tls_priorities.h"

namespace vireod {
namespace {

// The bindings of a list of addresses (spaces removed) at `port`; an empty
// list is every IPv4 address.
std::vector<Binding> Bindings(std::string_view list, uint16_t port) {
  const std::string value = ReplaceAll(std::string(list), " ", "");
  if (value.empty()) return {{"0.0.0.0", port}};
  std::vector<Binding> bindings;
  for (std::string& item : SplitBindList(value)) bindings.push_back({std::move(item), port});
  return bindings;
}

using K = KeyKind;
using S = Settings;
using V = KeyValue;
using R = KeyReport;

// To add a key: a field in Settings, a row here (where it is applied in
// order after the rows it uses), and its documentation in
// examples/vireod.conf, docs/configuration.md and man/vireod.conf.5; the test
// daemon_keys_test checks the three.
constexpr DaemonKey kKeys[] = {
    {.name = "Port",
     .kind = K::kWholeNumber,
     .default_value = "43",
     .min = INT32_MIN,
     .help = "port of every WHOIS binding (its low 16 bits); absent: -p, default 43",
     .apply = [](S& s, const V& v, R&) { s.port = v.given ? LowBits(v.number) : s.port; },
     .check =
         [](const S& s, const V& v, R& r) {
           if (v.given) {
             CheckPortRange("'Port = " + std::string(v.text) + "'", v.number, r);
           } else if (s.port_option) {
             CheckPortRange("'-p " + std::to_string(*s.port_option) + "'", *s.port_option, r);
           }
         }},
    {.name = "Bind",
     .kind = K::kList,
     .default_value = "",
     .help = "addresses to listen on, IPv4 and IPv6; empty: every IPv4 address",
     .apply = [](S& s, const V& v, R&) { s.bindings = Bindings(v.text, s.port); },
     .check =
         [](const S& s, const V&, R& r) {
           CheckAddresses("Bind", s.bindings, r);
           CheckOverlaps({{"WHOIS", &s.bindings}}, "Bind", r);
         }},
    {.name = "ListenQueue",
     .kind = K::kWholeNumber,
     .default_value = "4096",
     .min = INT32_MIN,
     .help = "listen backlog, capped by net.core.somaxconn; 0 or less: the default",
     .apply = [](S& s, const V& v,
                 R&) { s.listen_queue = v.number > 0 ? v.number : v.default_number; }},
    {.name = "UseMySQL",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: look records up in the table whois first",
     .apply = [](S& s, const V& v, R&) { s.use_mysql = v.flag; }},
    {.name = "MySQLDB",
     .kind = K::kList,
     .default_value = "localhost",
     .help = "database servers in order of preference: host, host:port or [IPv6]:port; "
             "localhost: its Unix socket",
     .apply =
         [](S& s, const V& v, R& r) {
           std::vector<std::string> problems;
           std::vector<DatabaseHost> hosts = ParseDatabaseHosts(v.text, &problems);
           for (std::string& problem : problems) r.Warning(std::move(problem));
           s.mysql_host = v.text;
           if (hosts.empty()) {
             r.Warning("'MySQLDB' names no host that can be used; the default applies");
             s.mysql_host = v.default_text;
             hosts = ParseDatabaseHosts(v.default_text, nullptr);
           }
           s.mysql_hosts = std::move(hosts);
         }},
    {.name = "MySQLScheme",
     .kind = K::kText,
     .default_value = "whois",
     .help = "database name",
     .apply = [](S& s, const V& v, R&) { s.mysql_database = v.text; }},
    {.name = "MySQLUser",
     .kind = K::kText,
     .default_value = "whois",
     .help = "database user",
     .apply = [](S& s, const V& v, R&) { s.mysql_user = v.text; }},
    {.name = "MySQLPwd",
     .kind = K::kText,
     .default_value = "",
     .help = "database password",
     .apply = [](S& s, const V& v, R&) { s.mysql_password = v.text; }},
    {.name = "MySQLPwdFile",
     .kind = K::kPath,
     .default_value = "",
     .help = "file holding the database password (relative: in $CREDENTIALS_DIRECTORY); "
             "wins over MySQLPwd",
     .apply =
         [](S& s, const V& v, R& r) {
           s.mysql_password_file = v.text;
           // Read only when used: a secret the service does not need is
           // not opened.
           if (v.text.empty() || !s.use_mysql) return;
           if (!s.mysql_password.empty()) r.Warning("'MySQLPwd' is not used: 'MySQLPwdFile' wins");
           const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
           std::string password, error, exposure;
           if (ReadPasswordFile(s.mysql_password_file, directory != nullptr ? directory : "",
                                &password, &error, &exposure)) {
             s.mysql_password = std::move(password);
             if (!exposure.empty()) r.Warning("'MySQLPwdFile': " + exposure);
           } else {
             r.Error("'MySQLPwdFile': " + error);
           }
         }},
    {.name = "MySQLConnections",
     .kind = K::kWholeNumber,
     .default_value = "1",
     .max = 1024,
     .help = "database connections the lookups share; 0: 1",
     .apply = [](S& s, const V& v, R&) { s.mysql_connections = v.number < 1 ? 1 : v.number; }},
    {.name = "MySQLMaxLag",
     .kind = K::kWholeNumber,
     .default_value = "30",
     .max = 3600,
     .help = "seconds a database server may lag behind the most advanced one listed and "
             "still be used while another is within it; 0: not checked",
     .apply = [](S& s, const V& v, R&) { s.mysql_max_lag = v.number; }},
    {.name = "RecordCacheSeconds",
     .kind = K::kWholeNumber,
     .default_value = "0",
     .max = 86400,
     .help = "seconds database answers (records and no-row alike) are kept for reuse; 0: off",
     .apply = [](S& s, const V& v, R&) { s.record_cache_seconds = v.number; }},
    {.name = "RecordCacheSize",
     .kind = K::kWholeNumber,
     .default_value = "64",
     .min = 1,
     .max = 65536,
     .help = "MiB of database answers RecordCacheSeconds keeps",
     .apply = [](S& s, const V& v, R&) { s.record_cache_size = v.number; }},
    {.name = "WhoisNameServersFromDatabase",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: WHOIS replies of database records carry their name servers (table "
             "rdap_domain_host) as lines 47-56",
     .apply = [](S& s, const V& v, R&) { s.whois_name_servers_from_database = v.flag; }},
    {.name = "IdnLookup",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: a key without a record is tried in its other IDN form too",
     .apply = [](S& s, const V& v, R&) { s.idn_lookup = v.flag; }},
    {.name = "Timeout",
     .kind = K::kWholeNumber,
     .default_value = "60",
     .help = "seconds a connection may make no progress; 0: no limit",
     .apply = [](S& s, const V& v, R&) { s.timeout = v.number; }},
    {.name = "RequestTimeout",
     .kind = K::kWholeNumber,
     .default_value = "60",
     .help = "seconds a whole request may take (WHOIS line; RDAP line and headers); 0: no limit",
     .apply = [](S& s, const V& v, R&) { s.request_timeout = v.number; }},
    {.name = "MaxConnections",
     .kind = K::kWholeNumber,
     .default_value = "0",
     .help = "connections open at once, WHOIS and RDAP each; 0: as many as descriptors allow",
     .apply = [](S& s, const V& v, R&) { s.max_connections = v.number; }},
    {.name = "MaxConnectionsPerIP",
     .kind = K::kWholeNumber,
     .default_value = "32",
     .help = "connections open at once from one address (IPv6: a /64); 0: no cap",
     .apply = [](S& s, const V& v, R&) { s.max_connections_per_ip = v.number; }},
    {.name = "RateLimit",
     .kind = K::kWholeNumber,
     .default_value = "0",
     .help = "queries per minute from one address; 0: off",
     .apply = [](S& s, const V& v, R&) { s.rate_limit = v.number; }},
    {.name = "ProxyProtocol",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: WHOIS connections from TrustedProxies start with a PROXY header",
     .apply = [](S& s, const V& v, R&) { s.proxy_protocol = v.flag; }},
    {.name = "TrustedProxies",
     .kind = K::kList,
     .default_value = "",
     .help = "addresses and CIDR ranges of the proxies",
     .apply =
         [](S& s, const V& v, R& r) {
           std::string bad_item;
           if (std::optional<AddressSet> trusted = AddressSet::Parse(v.text, &bad_item)) {
             s.trusted_proxies = std::move(*trusted);
           } else {
             // Trusting nobody is the safe default: a proxy's connections are refused.
             s.trusted_proxies = AddressSet();
             r.Warning("'TrustedProxies' holds '" + bad_item +
                       "', no address or range; no proxy is trusted");
           }
         }},
    {.name = "RdapClientHeader",
     .kind = K::kText,
     .default_value = "X-Forwarded-For",
     .help = "the header TrustedProxies name the RDAP client with: X-Forwarded-For or Forwarded",
     .apply =
         [](S& s, const V& v, R& r) {
           for (const std::string_view header : {"X-Forwarded-For", "Forwarded"}) {
             if (EqualsIgnoringAsciiCase(v.text, header)) {
               s.rdap_client_header = header;
               return;
             }
           }
           s.rdap_client_header = v.default_text;
           r.Warning("'RdapClientHeader' holds '" + std::string(v.text) +
                     "', neither X-Forwarded-For nor Forwarded; X-Forwarded-For applies");
         }},
    {.name = "MaxConfigSize",
     .kind = K::kWholeNumber,
     .default_value = "268435456",
     .help = "largest configuration file (bytes) that lookups read; 0: the default",
     .apply =
         [](S& s, const V& v, R&) {
           s.max_config_size = static_cast<size_t>(v.number > 0 ? v.number : v.default_number);
         }},
    {.name = "RdapPort",
     .kind = K::kWholeNumber,
     .default_value = "0",
     .max = 65535,
     .help = "port of the RDAP (HTTP) listener; 0: off",
     .apply = [](S& s, const V& v, R&) { s.rdap_port = LowBits(v.number); },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.rdap_port != 0)
             CheckOverlaps({{"WHOIS", &s.bindings}, {"RDAP", &s.rdap_bindings}}, "RdapPort", r);
         }},
    {.name = "RdapBind",
     .kind = K::kList,
     .default_value = "",
     .help = "addresses of the RDAP listener, as Bind",
     .apply = [](S& s, const V& v, R&) { s.rdap_bindings = Bindings(v.text, s.rdap_port); },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.rdap_port != 0) CheckAddresses("RdapBind", s.rdap_bindings, r);
         }},
    {.name = "RdapProxyProtocol",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: RDAP connections from TrustedProxies start with a PROXY header",
     .apply = [](S& s, const V& v, R&) { s.rdap_proxy_protocol = v.flag; }},
    {.name = "RdapBaseUrl",
     .kind = K::kText,
     .default_value = "",
     .help = "public base URL of RDAP links; empty: from the Host header",
     .apply = [](S& s, const V& v, R&) { s.rdap_base_url = v.text; }},
    {.name = "RdapNotice",
     .kind = K::kText,
     .default_value = "",
     .help = "terms-of-use text in RDAP notices",
     .apply = [](S& s, const V& v, R&) { s.rdap_notice = v.text; }},
    {.name = "RdapTermsUrl",
     .kind = K::kText,
     .default_value = "",
     .help = "URL of the terms of service, linked from RDAP's terms notice",
     .apply =
         [](S& s, const V& v, R& r) {
           s.rdap_terms_url = v.text;
           if (!v.text.empty() && !IsWebUrl(v.text))
             r.Warning("'RdapTermsUrl' holds '" + std::string(v.text) +
                       "', no http:// or https:// URL");
         }},
    // After RdapPort and RdapTermsUrl: a gtld server without its terms link
    // does not start.
    {.name = "RdapProfile",
     .kind = K::kText,
     .default_value = "none",
     .help = "what RDAP responses are held to: none (RFC 9083) or gtld (the gTLD RDAP Profile)",
     .apply =
         [](S& s, const V& v, R& r) {
           s.rdap_profile =
               EqualsIgnoringAsciiCase(v.text, "gtld") ? RdapProfile::kGtld : RdapProfile::kNone;
           if (s.rdap_profile == RdapProfile::kNone && !v.text.empty() &&
               !EqualsIgnoringAsciiCase(v.text, "none"))
             r.Warning("'RdapProfile' holds '" + std::string(v.text) +
                       "', neither none nor gtld; none applies");
           if (s.rdap_port != 0 && s.rdap_profile == RdapProfile::kGtld && s.rdap_terms_url.empty())
             r.Error(
                 "'RdapProfile = gtld' without 'RdapTermsUrl': the profile's responses link "
                 "their terms of service");
         },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.rdap_port == 0 || s.rdap_profile != RdapProfile::kGtld) return;
           if (StartsWithIgnoringAsciiCase(s.rdap_base_url, "http://")) {
             r.Warning(
                 "'RdapProfile = gtld' with an http:// 'RdapBaseUrl': the profile requires "
                 "HTTPS");
           } else if (s.rdap_base_url.empty() && s.rdap_certificate.empty()) {
             r.Warning(
                 "'RdapProfile = gtld' over plain HTTP: the profile requires HTTPS "
                 "(RdapCertificate and RdapKey, or an https:// RdapBaseUrl behind a proxy "
                 "that ends TLS)");
           }
           if (s.redact_contacts && !ContactUri(s.redact_email_text))
             r.Warning(
                 "'RdapProfile = gtld' with 'RedactContacts': RDAP offers no way to reach a "
                 "contact whose e-mail it leaves out; set 'RedactEmailText' to a web "
                 "address or an e-mail address");
         }},
    {.name = "RdapCertificate",
     .kind = K::kPath,
     .default_value = "",
     .help = "PEM certificate: RDAP over HTTPS (with RdapKey)",
     .apply = [](S& s, const V& v, R&) { s.rdap_certificate = v.text; },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.rdap_port != 0)
             CheckTlsFile("RdapCertificate", s.rdap_certificate, "RdapKey", s.rdap_key, r);
         }},
    {.name = "RdapKey",
     .kind = K::kPath,
     .default_value = "",
     .help = "PEM private key of RdapCertificate",
     .apply = [](S& s, const V& v, R&) { s.rdap_key = v.text; },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.rdap_port != 0)
             CheckTlsFile("RdapKey", s.rdap_key, "RdapCertificate", s.rdap_certificate, r);
         }},
    {.name = "RdapTlsPriorities",
     .kind = K::kText,
     .default_value = kDefaultTlsPriorities,
     .help = "GnuTLS priority string of RDAP over HTTPS (TLS versions, suites, groups); empty: "
             "the default, TLS 1.2 and 1.3 and under TLS 1.2 only ECDHE with AES-GCM",
     .apply = [](S& s, const V& v,
                 R&) { s.rdap_tls_priorities = v.text.empty() ? v.default_text : v.text; },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.rdap_port == 0 || s.rdap_certificate.empty() || s.rdap_key.empty()) return;
           std::string error;
           if (!CheckTlsPriorities(s.rdap_tls_priorities, &error))
             r.Error("'RdapTlsPriorities': " + error);
         }},
    {.name = "WhoisHost",
     .kind = K::kText,
     .default_value = "",
     .help = "host name shown as port43 in RDAP",
     .apply = [](S& s, const V& v, R&) { s.whois_host = v.text; }},
    {.name = "RdapCacheSize",
     .kind = K::kWholeNumber,
     .default_value = "64",
     .max = 1 << 20,
     .help = "MiB of RDAP responses kept for reuse; 0: no cache",
     .apply = [](S& s, const V& v, R&) { s.rdap_cache_size = v.number; }},
    {.name = "RdapSearchLimit",
     .kind = K::kWholeNumber,
     .default_value = "0",
     .max = 1000,
     .help = "the most results an RDAP search response carries (more behind a paging link); "
             "0: searches are off (501)",
     .apply = [](S& s, const V& v, R&) { s.rdap_search_limit = v.number; }},
    {.name = "MetricsPort",
     .kind = K::kWholeNumber,
     .default_value = "0",
     .max = 65535,
     .help = "port of the Prometheus endpoint GET /metrics; 0: off",
     .apply = [](S& s, const V& v, R&) { s.metrics_port = LowBits(v.number); },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.metrics_port == 0) return;
           const std::vector<Binding> metrics{{s.metrics_bind, s.metrics_port}};
           const std::vector<Binding> rdap =
               s.rdap_port != 0 ? s.rdap_bindings : std::vector<Binding>();
           CheckOverlaps({{"WHOIS", &s.bindings}, {"RDAP", &rdap}, {"metrics", &metrics}},
                         "MetricsPort", r);
         }},
    {.name = "MetricsBind",
     .kind = K::kText,
     .default_value = "127.0.0.1",
     .help = "address of the metrics endpoint",
     .apply = [](S& s, const V& v, R&) { s.metrics_bind = v.text; },
     .check =
         [](const S& s, const V&, R& r) {
           if (s.metrics_port != 0)
             CheckAddresses("MetricsBind", {{s.metrics_bind, s.metrics_port}}, r);
         }},
    {.name = "RedactContacts",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: personal contact fields replaced (WHOIS) or left out (RDAP)",
     .apply = [](S& s, const V& v, R&) { s.redact_contacts = v.flag; }},
    {.name = "RedactedText",
     .kind = K::kText,
     .default_value = "REDACTED FOR PRIVACY",
     .help = "the replacement text of RedactContacts",
     .apply = [](S& s, const V& v, R&) { s.redacted_text = v.text; }},
    {.name = "RedactEmailText",
     .kind = K::kText,
     .default_value = "",
     .help = "when set, replaces the e-mail fields instead",
     .apply = [](S& s, const V& v, R&) { s.redact_email_text = v.text; }},
    {.name = "Disclaimer",
     .kind = K::kText,
     .default_value = "",
     .help = "follows every WHOIS record after an empty line (\\n: a line end); an RDAP notice",
     .apply = [](S& s, const V& v,
                 R&) { s.disclaimer = ReplaceAll(std::string(v.text), "\\n", "\n"); }},
    {.name = "AppendLog",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: the log is appended to at the start; 0: emptied",
     .apply = [](S& s, const V& v, R&) { s.append_log = v.flag; }},
    {.name = "AccessLog",
     .kind = K::kPath,
     .default_value = "",
     .help = "file that gets one JSON line per query and per refused connection, WHOIS and "
             "RDAP; empty: none",
     .apply = [](S& s, const V& v, R&) { s.access_log = v.text; },
     .check = [](const S& s, const V&, R& r) { CheckDirectoryOf("AccessLog", s.access_log, r); }},
    {.name = "AccessLogMaskClients",
     .kind = K::kBoolean,
     .default_value = "0",
     .help = "1: the access log keeps only each client's network (IPv4 /24, IPv6 /48), no port",
     .apply = [](S& s, const V& v, R&) { s.access_log_mask_clients = v.flag; }},
    {.name = "PidFile",
     .kind = K::kPath,
     .default_value = "",
     .help = "file the running service's PID is written to; empty: none",
     .apply = [](S& s, const V& v, R&) { s.pid_file = v.text; }},
};

}  // namespace

std::span<const DaemonKey> DaemonKeys() { return kKeys; }

const DaemonKey* FindDaemonKey(std::string_view name) {
  for (const DaemonKey& key : kKeys)
    if (EqualsIgnoringAsciiCase(key.name, name)) return &key;
  return nullptr;
}

}  // namespace vireod
