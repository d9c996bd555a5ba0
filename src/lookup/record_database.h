// RecordDatabase: where RecordFinder asks for a record before the
// configuration file. WhoisDatabase is the real one (the table whois on one
// or more servers); tests put a fake in its place.
//
// Implementations are thread safe: lookups call Find from many threads.
#pragma once

#include <string>
#include <string_view>

#include "lookup/record.h"

namespace vireod {

enum class DatabaseOutcome {
  kFound,          // *record holds the row
  kNoRecord,       // no row: the name is not in the table
  kConnectFailed,  // no server could be reached (or none was tried: they just failed)
  kQueryFailed,    // a server rejected the SELECT
};

class RecordDatabase {
 public:
  virtual ~RecordDatabase() = default;

  // The record of the lookup key `key`. On kConnectFailed or kQueryFailed,
  // *failed_host (when not null) names the server that failed last, as the
  // configuration wrote it, for the warning.
  virtual DatabaseOutcome Find(std::string_view key, Record* record, std::string* failed_host) = 0;
};

}  // namespace vireod
