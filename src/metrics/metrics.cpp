/*
 * Turns counters and sampled values into Prometheus text by appending to one string. Render walks
 * the metric families in a fixed order: Family writes a family's two header lines, then Sample or
 * RenderHistogram its values, and that order must hold, since the format ties samples to the
 * header above them. The counters come from the Metrics object itself, and everything else from
 * the Samples the caller filled beforehand. Label texts are found by position, so the arrays below
 * and the enums that index the counters must keep the same order.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>

namespace vireod {
namespace {

// Indexed by the numeric value of Protocol: kWhois is 0, kRdap is 1. Swapping entries here would
// compile and silently put counts under the wrong label.
constexpr const char* kProtocols[] = {"whois", "rdap"};
// Indexed by QueryOutcome in its declared order, so kNotFound (2) is "not_found". A new outcome
// needs an entry here, a larger counter array and a higher loop bound in Render.
constexpr const char* kOutcomes[] = {"database", "file", "not_found", "unavailable",
                                     "rate_limited"};
constexpr const char* kRefusalLabels[] = {"per_address", "server_full"};  // by RefusalLabel
// In the order of Samples::rdap_tls_handshake_failures.
constexpr const char* kTlsFailures[] = {"protocol_version", "no_shared_cipher", "other"};

// Call it once per family, before the family's samples. The help text goes out as it is, so it
// must hold no line feed or backslash; the literals passed here hold neither.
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
  // Infinity and NaN are handled first because to_chars would spell them "inf" and "nan", while
  // the format wants "+Inf", "-Inf" and "NaN".
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // Plain decimals where they stay short ("1e-04" would be shorter than
  // "0.0001", but not what anyone writes in a query).
  const double magnitude = std::fabs(value);
  // Zero is named separately because it fails the lower bound. A count of 1500000 stays "1500000",
  // while 1e18 is outside the range and becomes "1e+18".
  const bool plain = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e18);
  // The range above keeps the fixed form to a few dozen characters, so the buffer cannot run out
  // and only the end pointer of the result is needed.
  char text[400];
  const std::to_chars_result result =
      plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
            : std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating NUL, so the length has to come from result.ptr.
  return std::string(text, result.ptr);
}

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  // Enough when nothing needs escaping; each escaped character adds one more, and the string then
  // grows by itself.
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

// The labels must arrive finished, with quotes and any escaping in place, such as
// protocol="whois"; empty labels leave out the braces, giving "vireod_ready 1". Values pass
// through double, which holds counts exactly up to 2^53.
void Sample(std::string& out, const char* name, const std::string& labels, double value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += Number(value);
  out += '\n';
}

}  // namespace

// Writes no header, so that several label sets, one per database server for instance, can share
// the family header that the caller wrote once.
void RenderHistogram(const std::string& name, const std::string& labels,
                     const DurationHistogram::Snapshot& snapshot, std::string& out) {
  // The comma lets le follow the caller's labels: host="db" becomes host="db",le="0.005", and with
  // no labels le stands alone.
  const std::string before = labels.empty() ? "" : labels + ",";
  // Cumulative, as the format wants: each bucket counts everything up to
  // its bound.
  uint64_t cumulative = 0;
  // The snapshot counts each bucket by itself. Buckets of 2, 3 and 1 are written as 2, 5 and 6.
  for (size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
    cumulative += snapshot.buckets[i];
    Sample(out, (name + "_bucket").c_str(),
           before + "le=\"" + Number(DurationHistogram::kBounds[i]) + "\"",
           static_cast<double>(cumulative));
  }
  // The last bucket holds what lies above the highest bound. This relies on the snapshot having
  // exactly one bucket more than kBounds; with equal sizes the last one would be added twice.
  cumulative += snapshot.buckets.back();
  Sample(out, (name + "_bucket").c_str(), before + "le=\"" + Number(INFINITY) + "\"",
         static_cast<double>(cumulative));
  // Kept in nanoseconds and written in seconds: 2500000000 becomes 2.5.
  Sample(out, (name + "_sum").c_str(), labels, static_cast<double>(snapshot.sum_ns) / 1e9);
  // Taken from the running total and not from a separate counter, so it equals the +Inf bucket, as
  // the format requires, even while durations are being recorded.
  Sample(out, (name + "_count").c_str(), labels, static_cast<double>(cumulative));
}

// Read once from the wall clock, since the value is a time since the Unix epoch, which a steady
// clock could not give. The double keeps the fraction of a second.
Metrics::Metrics()
    : start_time(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count()) {}

// Takes no lock: each counter is read on its own while others may be adding to it, so the text is
// not one instant's picture and related counts can differ slightly.
std::string Metrics::Render(const Samples& samples) const {
  std::string out;
  Family(out, "vireod_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  Sample(out, "vireod_start_time_seconds", "", start_time);

  Family(out, "vireod_connections_accepted_total", "counter", "Connections accepted.");
  // Every combination is written even at zero, so a series exists before its first event and a
  // rate over it sees the first increase.
  for (size_t p = 0; p < 2; ++p)
    Sample(out, "vireod_connections_accepted_total",
           std::string("protocol=\"") + kProtocols[p] + "\"",
           static_cast<double>(accepted[p].Value()));

  Family(out, "vireod_connections_refused_total", "counter",
         "Connections closed at once, by reason.");
  for (size_t p = 0; p < 2; ++p)
    for (size_t r = 0; r < 2; ++r)
      Sample(out, "vireod_connections_refused_total",
             std::string("protocol=\"") + kProtocols[p] + "\",reason=\"" + kRefusalLabels[r] + "\"",
             static_cast<double>(refused[p][r].Value()));

  Family(out, "vireod_connections_open", "gauge", "Connections open now.");
  Sample(out, "vireod_connections_open", "protocol=\"whois\"",
         static_cast<double>(samples.whois_open));
  Sample(out, "vireod_connections_open", "protocol=\"rdap\"",
         static_cast<double>(samples.rdap_open));

  Family(out, "vireod_queries_total", "counter", "Queries answered, by protocol and outcome.");
  // With p = 1 and o = 2 the labels are protocol="rdap",outcome="not_found", the counter that
  // Query(Protocol::kRdap, QueryOutcome::kNotFound) adds to.
  for (size_t p = 0; p < 2; ++p)
    for (size_t o = 0; o < 5; ++o)
      Sample(out, "vireod_queries_total",
             std::string("protocol=\"") + kProtocols[p] + "\",outcome=\"" + kOutcomes[o] + "\"",
             static_cast<double>(queries[p][o].Value()));

  Family(out, "vireod_rdap_preflights_total", "counter",
         "CORS preflights (OPTIONS) answered on the RDAP port; they are no queries.");
  Sample(out, "vireod_rdap_preflights_total", "", static_cast<double>(rdap_preflights.Value()));

  Family(out, "vireod_rdap_lookups_total", "counter",
         "RDAP queries looked up, by object: domain, nameserver, entity (registrars), search "
         "(a page of one).");
  // In the order of RdapObject. The loop runs to the size of the counter array, so this list must
  // have at least as many entries.
  static constexpr const char* kObjects[] = {"domain", "nameserver", "entity", "search"};
  for (size_t o = 0; o < rdap_lookups.size(); ++o)
    Sample(out, "vireod_rdap_lookups_total", std::string("object=\"") + kObjects[o] + "\"",
           static_cast<double>(rdap_lookups[o].Value()));
  Family(out, "vireod_rdap_search_results_total", "counter", "Objects the RDAP search pages held.");
  Sample(out, "vireod_rdap_search_results_total", "",
         static_cast<double>(rdap_search_results.Value()));

  Family(out, "vireod_lookup_duration_seconds", "histogram",
         "Time to find the record of a query in the stores.");
  lookup_latency.Render("vireod_lookup_duration_seconds", out);

  Family(out, "vireod_database_warnings_total", "counter",
         "Lookups that could not reach the database, or whose SELECT failed (every one, also "
         "when its log entry was held back).");
  Sample(out, "vireod_database_warnings_total", "warning=\"connect\"",
         static_cast<double>(samples.database_connect_warnings));
  Sample(out, "vireod_database_warnings_total", "warning=\"select\"",
         static_cast<double>(samples.database_select_warnings));
  // The same counts, each under a name of its own, which the operators'
  // dashboards and alerts were written against.
  Family(out, "vireod_database_connect_warnings_total", "counter",
         "Lookups that could not reach the database (every one, also when its log entry was "
         "held back).");
  Sample(out, "vireod_database_connect_warnings_total", "",
         static_cast<double>(samples.database_connect_warnings));
  Family(out, "vireod_database_select_warnings_total", "counter",
         "Lookups whose SELECT the database rejected.");
  Sample(out, "vireod_database_select_warnings_total", "",
         static_cast<double>(samples.database_select_warnings));

  Family(out, "vireod_database_reconnects_total", "counter",
         "Database connections opened again by a lookup.");
  Sample(out, "vireod_database_reconnects_total", "",
         static_cast<double>(samples.database_reconnects));

  // Without database servers these families are left out altogether, headers included.
  if (!samples.database_hosts.empty()) {
    // Loops over the servers inside one family, because the format wants all lines of a family
    // together under its header. The host text comes from the configuration, hence the escaping.
    const auto per_host = [&](const char* name, const char* type, const char* help, auto value) {
      Family(out, name, type, help);
      for (const DatabaseHost& host : samples.database_hosts)
        Sample(out, name, "host=\"" + LabelValue(host.host) + "\"",
               static_cast<double>(value(host)));
    };
    per_host("vireod_database_up", "gauge",
             "1 when the last attempt to reach the database server (a lookup's, or the "
             "background probe's, every second) succeeded, by host as configured.",
             [](const DatabaseHost& host) { return host.up ? 1 : 0; });
    per_host("vireod_database_connections", "gauge",
             "Pooled database connections open to the server now that it has not closed.",
             [](const DatabaseHost& host) { return host.connections; });
    per_host("vireod_database_connects_total", "counter",
             "Connections opened to the database server.",
             [](const DatabaseHost& host) { return host.connects; });
    per_host("vireod_database_connect_failures_total", "counter",
             "Attempts to open a connection to the database server that failed.",
             [](const DatabaseHost& host) { return host.connect_failures; });
    Family(out, "vireod_database_connect_duration_seconds", "gauge",
           "Seconds the last connection opened to the database server took (the background "
           "probe opens one at least every 10 seconds).");
    // A server that was never connected carries -1 and gets no sample, so no negative duration
    // reaches a graph; a measured 0 is still written.
    for (const DatabaseHost& host : samples.database_hosts)
      if (host.connect_seconds >= 0)
        Sample(out, "vireod_database_connect_duration_seconds",
               "host=\"" + LabelValue(host.host) + "\"", host.connect_seconds);
    Family(out, "vireod_database_query_duration_seconds", "histogram",
           "Time a statement of a lookup took on the database server, by host as configured.");
    for (const DatabaseHost& host : samples.database_hosts)
      RenderHistogram("vireod_database_query_duration_seconds",
                      "host=\"" + LabelValue(host.host) + "\"", host.query_durations, out);
    Family(out, "vireod_database_lag_seconds", "gauge",
           "Seconds the database server is behind the most advanced one listed, by its "
           "replication position; none for a server without one.");
    // An unknown lag is left out and not written as 0, which would read as a server that is fully
    // caught up.
    for (const DatabaseHost& host : samples.database_hosts)
      if (host.lag_known)
        Sample(out, "vireod_database_lag_seconds", "host=\"" + LabelValue(host.host) + "\"",
               host.lag_seconds);
  }

  Family(out, "vireod_rdap_tls_handshake_failures_total", "counter",
         "RDAP over HTTPS: connections that sent a ClientHello and closed before the handshake "
         "was done, by what the client offered.");
  // Bounded by the sampled array, whose three entries must match kTlsFailures in number and order.
  for (size_t r = 0; r < samples.rdap_tls_handshake_failures.size(); ++r)
    Sample(out, "vireod_rdap_tls_handshake_failures_total",
           std::string("reason=\"") + kTlsFailures[r] + "\"",
           static_cast<double>(samples.rdap_tls_handshake_failures[r]));

  Family(out, "vireod_rdap_cache_bytes", "gauge",
         "Bytes the RDAP response cache holds (at most RdapCacheSize).");
  Sample(out, "vireod_rdap_cache_bytes", "", static_cast<double>(samples.rdap_cache_bytes));

  Family(out, "vireod_record_cache_hits_total", "counter",
         "Database lookups answered without a SELECT of their own: a kept answer, or one "
         "shared with the same lookup in flight.");
  Sample(out, "vireod_record_cache_hits_total", "", static_cast<double>(samples.record_cache_hits));
  Family(out, "vireod_record_cache_misses_total", "counter",
         "Database lookups the record cache passed on to the database.");
  Sample(out, "vireod_record_cache_misses_total", "",
         static_cast<double>(samples.record_cache_misses));
  Family(out, "vireod_record_cache_bytes", "gauge",
         "Bytes the record cache holds (at most RecordCacheSize).");
  Sample(out, "vireod_record_cache_bytes", "", static_cast<double>(samples.record_cache_bytes));
  Family(out, "vireod_record_cache_entries", "gauge",
         "Database answers the record cache holds, records and no-row alike.");
  Sample(out, "vireod_record_cache_entries", "", static_cast<double>(samples.record_cache_entries));

  Family(out, "vireod_ready", "gauge",
         "1 when the instance can answer database records and read its configuration file, "
         "as GET /ready says.");
  Sample(out, "vireod_ready", "", samples.ready ? 1 : 0);

  // Zero means the file was never read; a sample would then show a load time in 1970.
  if (samples.config_loaded_time > 0) {
    Family(out, "vireod_config_loaded_timestamp_seconds", "gauge",
           "When the copy of the configuration file in use was read, in seconds since the Unix "
           "epoch.");
    Sample(out, "vireod_config_loaded_timestamp_seconds", "", samples.config_loaded_time);
  }
  Family(out, "vireod_config_file_reads_total", "counter", "Reads of the configuration file.");
  Sample(out, "vireod_config_file_reads_total", "", static_cast<double>(samples.config_file_reads));
  Family(out, "vireod_config_file_parses_total", "counter",
         "Parses of the configuration file (a read of unchanged bytes is not parsed).");
  Sample(out, "vireod_config_file_parses_total", "",
         static_cast<double>(samples.config_file_parses));
  Family(out, "vireod_config_file_failures_total", "counter",
         "Lookups that found the configuration file unreadable.");
  Sample(out, "vireod_config_file_failures_total", "",
         static_cast<double>(samples.config_file_failures));
  // Family and Sample both end with a line feed, so the text does too, as the format requires of
  // its last line.
  return out;
}

}  // namespace vireod
