// What DatabasePool knows of each database server, for the metrics: a
// snapshot, copied out under the database's own lock.
//
// A value; share copies freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vireod {

struct DatabaseHostStats {
  std::string host;               // as the configuration wrote it
  bool up = false;                // the last attempt to reach it (or a SELECT on it) succeeded
  size_t connections = 0;         // pooled connections open to it now
  uint64_t connects = 0;          // connections opened to it, the prober's included
  uint64_t connect_failures = 0;  // attempts to open one that failed
  // How far it is behind the most advanced server listed; not known for a
  // server without a replication position (and before the first is read).
  bool lag_known = false;
  double lag_seconds = 0;
};

}  // namespace vireod
