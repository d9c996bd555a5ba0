#include "query/query_access.h"

namespace vireod {

AccessOutcome AccessOutcomeOf(const LookupResult& lookup) {
  if (lookup.record) {
    if (lookup.record->source == Record::Source::kConfigFile) return AccessOutcome::kFile;
    return lookup.cached ? AccessOutcome::kCache : AccessOutcome::kDatabase;
  }
  return lookup.Unavailable() ? AccessOutcome::kUnavailable : AccessOutcome::kNotFound;
}

void QueryAccess::Write(const AccessLog& log, AccessProtocol protocol, const IpAddress& client,
                        std::optional<uint16_t> port, int status, uint64_t bytes) const {
  AccessEntry entry;
  entry.protocol = protocol;
  entry.client = client;
  entry.port = port;
  if (key) entry.key = *key;
  entry.outcome = outcome;
  entry.status = status;
  entry.database = database;
  entry.bytes = bytes;
  entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
  log.Write(entry);
}

}  // namespace vireod
