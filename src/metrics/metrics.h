// Metrics: what the service counts on its hot paths, and the Prometheus
// text exposition of it. A count is one relaxed atomic add, so counting
// costs the WHOIS path nothing measurable.
//
// Thread safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/duration_histogram.h"

namespace vireod {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Appends the samples of a histogram in the text format: `name`_bucket,
// _sum and _count, each with `labels` ("host=\"db\"", or empty) before le.
void RenderHistogram(const std::string& name, const std::string& labels,
                     const DurationHistogram::Snapshot& snapshot, std::string& out);

// Lookup latencies, in buckets from 100 us to 10 s.
class LatencyHistogram : public DurationHistogram {
 public:
  // Appends the family's samples in the text format under `name`.
  void Render(const std::string& name, std::string& out) const {
    RenderHistogram(name, "", Read(), out);
  }
};

enum class Protocol { kWhois, kRdap };
enum class QueryOutcome { kDatabase, kFile, kNotFound, kUnavailable, kRateLimited };
// The reason label of vireod_connections_refused_total.
enum class RefusalLabel { kPerAddress, kServerFull };
// What an RDAP query looks up.
enum class RdapObject { kDomain, kNameserver, kEntity, kSearch };

struct Metrics {
  // One database server, as the lookups know it.
  struct DatabaseHost {
    std::string host;  // as the configuration wrote it: the label
    bool up = false;
    size_t connections = 0;
    uint64_t connects = 0, connect_failures = 0;
    bool lag_known = false;  // no sample when not
    double lag_seconds = 0;
    double connect_seconds = -1;  // the last connection's; below 0: none yet, no sample
    DurationHistogram::Snapshot query_durations{};
  };
  // What others own, sampled when the metrics are rendered.
  struct Samples {
    size_t whois_open = 0, rdap_open = 0;
    uint64_t config_file_reads = 0, config_file_parses = 0, config_file_failures = 0;
    uint64_t database_reconnects = 0;
    uint64_t database_connect_warnings = 0, database_select_warnings = 0;
    uint64_t rdap_cache_bytes = 0;
    // Failed RDAP HTTPS handshakes, by reason: protocol version, no shared
    // cipher, other.
    std::array<uint64_t, 3> rdap_tls_handshake_failures{};
    uint64_t record_cache_hits = 0, record_cache_misses = 0;
    uint64_t record_cache_bytes = 0, record_cache_entries = 0;
    std::vector<DatabaseHost> database_hosts;  // none: the database is not in use
    double config_loaded_time = 0;             // seconds since the epoch; 0: never read
    bool ready = false;                        // what GET /ready says
  };

  Metrics();

  void Accepted(Protocol protocol) { accepted[Index(protocol)].Add(); }
  void Refuse(Protocol protocol, RefusalLabel reason) {
    refused[Index(protocol)][static_cast<size_t>(reason)].Add();
  }
  void Query(Protocol protocol, QueryOutcome outcome) {
    queries[Index(protocol)][static_cast<size_t>(outcome)].Add();
  }

  // The text exposition format (version 0.0.4).
  std::string Render(const Samples& samples) const;

  std::array<Counter, 2> accepted;
  std::array<std::array<Counter, 2>, 2> refused;
  std::array<std::array<Counter, 5>, 2> queries;
  Counter rdap_preflights;  // CORS preflights answered: no query, no token
  // RDAP queries looked up, by RdapObject; the objects search pages held.
  std::array<Counter, 4> rdap_lookups;
  Counter rdap_search_results;
  void RdapLookup(RdapObject object) { rdap_lookups[static_cast<size_t>(object)].Add(); }
  LatencyHistogram lookup_latency;
  const double start_time;  // seconds since the epoch

 private:
  static size_t Index(Protocol protocol) { return static_cast<size_t>(protocol); }
};

// "text/plain; version=0.0.4; charset=utf-8"
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vireod
