// What DatabasePool knows of each database server, for the metrics: a
// snapshot, copied out under the database's own lock.
//
// A value; share copies freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/duration_histogram.h"

namespace vireod {

struct DatabaseHostStats {
  std::string host;               // as the configuration wrote it
  bool up = false;                // the last attempt to reach it (or a SELECT on it) succeeded
  size_t connections = 0;         // pooled connections open to it now, not closed by it
  uint64_t connects = 0;          // connections opened to it, the prober's included
  uint64_t connect_failures = 0;  // attempts to open one that failed
  // How far it is behind the most advanced server listed; not known for a
  // server without a replication position (and before the first is read).
  bool lag_known = false;
  double lag_seconds = 0;
  double connect_seconds = -1;  // the last connection opened to it took; below 0: none yet
  DurationHistogram::Snapshot statements{};  // how long the lookups' statements took on it
};

}  // namespace vireod
