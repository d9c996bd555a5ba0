#include "metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace vireod {
namespace {

constexpr const char* kProtocols[] = {"whois", "rdap"};
constexpr const char* kOutcomes[] = {"database", "file", "not_found", "unavailable",
                                     "rate_limited"};
constexpr const char* kRefusalLabels[] = {"per_address", "server_full"};  // by RefusalLabel
constexpr const char* kRdapObjects[] = {"domain", "nameserver", "entity",
                                        "search"};  // by RdapObject
// In the order of Samples::rdap_tls_handshake_failures.
constexpr const char* kTlsFailures[] = {"protocol_version", "no_shared_cipher", "other"};

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The shortest text that reads back as exactly `value` ("0.005", not
// "0.0050000000000000001"), so that a label such as le="0.005" can be
// selected by the number as one would write it.
std::string Number(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // Plain decimals where they stay short ("1e-04" would be shorter than
  // "0.0001", but not what anyone writes in a query).
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e18);
  char text[400];
  const std::to_chars_result result =
      plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
            : std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Sample(std::string& out, const char* name, const std::string& labels, double value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += Number(value);
  out += '\n';
}

}  // namespace

void RenderHistogram(const std::string& name, const std::string& labels,
                     const DurationHistogram::Snapshot& snapshot, std::string& out) {
  const std::string before = labels.empty() ? "" : labels + ",";
  // Cumulative, as the format wants: each bucket counts everything up to
  // its bound.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
    cumulative += snapshot.buckets[i];
    Sample(out, (name + "_bucket").c_str(),
           before + "le=\"" + Number(DurationHistogram::kBounds[i]) + "\"",
           static_cast<double>(cumulative));
  }
  cumulative += snapshot.buckets.back();
  Sample(out, (name + "_bucket").c_str(), before + "le=\"" + Number(INFINITY) + "\"",
         static_cast<double>(cumulative));
  Sample(out, (name + "_sum").c_str(), labels, static_cast<double>(snapshot.sum_ns) / 1e9);
  Sample(out, (name + "_count").c_str(), labels, static_cast<double>(cumulative));
}

Metrics::Metrics()
    : start_time(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count()) {}

namespace {

using Samples = Metrics::Samples;

// Where one family's samples go: under the family's name, with their labels.
struct Emit {
  std::string& out;
  const char* name;
  void operator()(const std::string& labels, double value) const {
    Sample(out, name, labels, value);
  }
  void operator()(double value) const { Sample(out, name, "", value); }
  void Histogram(const std::string& labels, const DurationHistogram::Snapshot& snapshot) const {
    RenderHistogram(name, labels, snapshot, out);
  }
};

std::string Label(const char* key, std::string_view value) {
  return std::string(key) + "=\"" + LabelValue(value) + "\"";
}

double Value(uint64_t n) { return static_cast<double>(n); }

// A gauge or counter of each database server, labelled by host.
template <class Get>
void PerHost(const Samples& s, const Emit& emit, Get get) {
  for (const DatabaseHostStats& host : s.database_hosts)
    if (const std::optional<double> value = get(host)) emit(Label("host", host.host), *value);
}

// One family: its name (typed here alone), type, help, and its samples.
struct FamilyRow {
  const char* name;
  const char* type;
  const char* help;
  void (*samples)(const Metrics& m, const Samples& s, const Emit& emit);
  bool (*shown)(const Samples& s) = nullptr;  // null: always
};

bool DatabaseInUse(const Samples& s) { return !s.database_hosts.empty(); }

using D = DatabaseHostStats;
using M = Metrics;
using E = Emit;
using O = std::optional<double>;

// In the order of the exposition.
const FamilyRow kFamilies[] = {
    {"vireod_start_time_seconds", "gauge",
     "Start time of the process since the Unix epoch in seconds.",
     [](const M& m, const Samples&, const E& e) { e(m.start_time); }},
    {"vireod_connections_accepted_total", "counter", "Connections accepted.",
     [](const M& m, const Samples&, const E& e) {
       for (size_t p = 0; p < 2; ++p)
         e(Label("protocol", kProtocols[p]), Value(m.accepted[p].Value()));
     }},
    {"vireod_connections_refused_total", "counter", "Connections closed at once, by reason.",
     [](const M& m, const Samples&, const E& e) {
       for (size_t p = 0; p < 2; ++p)
         for (size_t r = 0; r < 2; ++r)
           e(Label("protocol", kProtocols[p]) + "," + Label("reason", kRefusalLabels[r]),
             Value(m.refused[p][r].Value()));
     }},
    {"vireod_connections_open", "gauge", "Connections open now.",
     [](const M&, const Samples& s, const E& e) {
       e(Label("protocol", "whois"), static_cast<double>(s.whois_open));
       e(Label("protocol", "rdap"), static_cast<double>(s.rdap_open));
     }},
    {"vireod_queries_total", "counter", "Queries answered, by protocol and outcome.",
     [](const M& m, const Samples&, const E& e) {
       for (size_t p = 0; p < 2; ++p)
         for (size_t o = 0; o < 5; ++o)
           e(Label("protocol", kProtocols[p]) + "," + Label("outcome", kOutcomes[o]),
             Value(m.queries[p][o].Value()));
     }},
    {"vireod_rdap_preflights_total", "counter",
     "CORS preflights (OPTIONS) answered on the RDAP port; they are no queries.",
     [](const M& m, const Samples&, const E& e) { e(Value(m.rdap_preflights.Value())); }},
    {"vireod_rdap_lookups_total", "counter",
     "RDAP queries looked up, by object: domain, nameserver, entity (registrars), search "
     "(a page of one).",
     [](const M& m, const Samples&, const E& e) {
       for (size_t o = 0; o < m.rdap_lookups.size(); ++o)
         e(Label("object", kRdapObjects[o]), Value(m.rdap_lookups[o].Value()));
     }},
    {"vireod_rdap_search_results_total", "counter", "Objects the RDAP search pages held.",
     [](const M& m, const Samples&, const E& e) { e(Value(m.rdap_search_results.Value())); }},
    {"vireod_lookup_duration_seconds", "histogram",
     "Time to find the record of a query in the stores.",
     [](const M& m, const Samples&, const E& e) { e.Histogram("", m.lookup_latency.Read()); }},
    {"vireod_database_warnings_total", "counter",
     "Lookups that could not reach the database, or whose SELECT failed (every one, also "
     "when its log entry was held back).",
     [](const M&, const Samples& s, const E& e) {
       e(Label("warning", "connect"), Value(s.database_connect_warnings));
       e(Label("warning", "select"), Value(s.database_select_warnings));
     }},
    // The same counts, each under a name of its own, which the operators'
    // dashboards and alerts were written against.
    {"vireod_database_connect_warnings_total", "counter",
     "Lookups that could not reach the database (every one, also when its log entry was "
     "held back).",
     [](const M&, const Samples& s, const E& e) { e(Value(s.database_connect_warnings)); }},
    {"vireod_database_select_warnings_total", "counter",
     "Lookups whose SELECT the database rejected.",
     [](const M&, const Samples& s, const E& e) { e(Value(s.database_select_warnings)); }},
    {"vireod_database_reconnects_total", "counter",
     "Database connections opened again by a lookup.",
     [](const M&, const Samples& s, const E& e) { e(Value(s.database_reconnects)); }},
    {"vireod_database_up", "gauge",
     "1 when the last attempt to reach the database server (a lookup's, or the "
     "background probe's, every second) succeeded, by host as configured.",
     [](const M&, const Samples& s, const E& e) {
       PerHost(s, e, [](const D& h) { return O(h.up ? 1 : 0); });
     },
     DatabaseInUse},
    {"vireod_database_connections", "gauge",
     "Pooled database connections open to the server now that it has not closed.",
     [](const M&, const Samples& s, const E& e) {
       PerHost(s, e, [](const D& h) { return O(static_cast<double>(h.connections)); });
     },
     DatabaseInUse},
    {"vireod_database_connects_total", "counter", "Connections opened to the database server.",
     [](const M&, const Samples& s, const E& e) {
       PerHost(s, e, [](const D& h) { return O(Value(h.connects)); });
     },
     DatabaseInUse},
    {"vireod_database_connect_failures_total", "counter",
     "Attempts to open a connection to the database server that failed.",
     [](const M&, const Samples& s, const E& e) {
       PerHost(s, e, [](const D& h) { return O(Value(h.connect_failures)); });
     },
     DatabaseInUse},
    {"vireod_database_connect_duration_seconds", "gauge",
     "Seconds the last connection opened to the database server took (the background "
     "probe opens one at least every 10 seconds).",
     [](const M&, const Samples& s, const E& e) {
       PerHost(s, e,
               [](const D& h) { return h.connect_seconds >= 0 ? O(h.connect_seconds) : O(); });
     },
     DatabaseInUse},
    {"vireod_database_query_duration_seconds", "histogram",
     "Time a statement of a lookup took on the database server, by host as configured.",
     [](const M&, const Samples& s, const E& e) {
       for (const D& host : s.database_hosts)
         e.Histogram(Label("host", host.host), host.statements);
     },
     DatabaseInUse},
    {"vireod_database_lag_seconds", "gauge",
     "Seconds the database server is behind the most advanced one listed, by its "
     "replication position; none for a server without one.",
     [](const M&, const Samples& s, const E& e) {
       PerHost(s, e, [](const D& h) { return h.lag_known ? O(h.lag_seconds) : O(); });
     },
     DatabaseInUse},
    {"vireod_rdap_tls_handshake_failures_total", "counter",
     "RDAP over HTTPS: connections that sent a ClientHello and closed before the handshake "
     "was done, by what the client offered.",
     [](const M&, const Samples& s, const E& e) {
       for (size_t r = 0; r < s.rdap_tls_handshake_failures.size(); ++r)
         e(Label("reason", kTlsFailures[r]), Value(s.rdap_tls_handshake_failures[r]));
     }},
    {"vireod_rdap_cache_bytes", "gauge",
     "Bytes the RDAP response cache holds (at most RdapCacheSize).",
     [](const M&, const Samples& s, const E& e) { e(Value(s.rdap_cache_bytes)); }},
    {"vireod_record_cache_hits_total", "counter",
     "Database lookups answered without a SELECT of their own: a kept answer, or one "
     "shared with the same lookup in flight.",
     [](const M&, const Samples& s, const E& e) { e(Value(s.record_cache_hits)); }},
    {"vireod_record_cache_misses_total", "counter",
     "Database lookups the record cache passed on to the database.",
     [](const M&, const Samples& s, const E& e) { e(Value(s.record_cache_misses)); }},
    {"vireod_record_cache_bytes", "gauge",
     "Bytes the record cache holds (at most RecordCacheSize).",
     [](const M&, const Samples& s, const E& e) { e(Value(s.record_cache_bytes)); }},
    {"vireod_record_cache_entries", "gauge",
     "Database answers the record cache holds, records and no-row alike.",
     [](const M&, const Samples& s, const E& e) { e(Value(s.record_cache_entries)); }},
    {"vireod_ready", "gauge",
     "1 when the instance can answer database records and read its configuration file, "
     "as GET /ready says.",
     [](const M&, const Samples& s, const E& e) { e(s.ready ? 1 : 0); }},
    {"vireod_config_loaded_timestamp_seconds", "gauge",
     "When the copy of the configuration file in use was read, in seconds since the Unix "
     "epoch.",
     [](const M&, const Samples& s, const E& e) { e(s.config_loaded_time); },
     [](const Samples& s) { return s.config_loaded_time > 0; }},
    {"vireod_config_file_reads_total", "counter", "Reads of the configuration file.",
     [](const M&, const Samples& s, const E& e) { e(Value(s.config_file_reads)); }},
    {"vireod_config_file_parses_total", "counter",
     "Parses of the configuration file (a read of unchanged bytes is not parsed).",
     [](const M&, const Samples& s, const E& e) { e(Value(s.config_file_parses)); }},
    {"vireod_config_file_failures_total", "counter",
     "Lookups that found the configuration file unreadable.",
     [](const M&, const Samples& s, const E& e) { e(Value(s.config_file_failures)); }},
};

}  // namespace

std::string Metrics::Render(const Samples& samples) const {
  std::string out;
  for (const FamilyRow& family : kFamilies) {
    if (family.shown != nullptr && !family.shown(samples)) continue;
    Family(out, family.name, family.type, family.help);
    family.samples(*this, samples, Emit{out, family.name});
  }
  return out;
}

}  // namespace vireod
