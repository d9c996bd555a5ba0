/*
 * Reduces each kind of lookup result to the one outcome an access-log line can hold. The Found
 * overloads run when the answer is there and Write after the reply; a query for which no Found ran
 * is written with the default outcome.
 */
#include "query/query_access.h"

namespace vireod {

AccessOutcome AccessOutcomeOf(const LookupResult& lookup) {
  if (lookup.record) {
    // The file is tested before the cache flag, so a file record is kFile even if cached is set.
    if (lookup.record->source == Record::Source::kConfigFile) return AccessOutcome::kFile;
    return lookup.cached ? AccessOutcome::kCache : AccessOutcome::kDatabase;
  }
  return lookup.Unavailable() ? AccessOutcome::kUnavailable : AccessOutcome::kNotFound;
}

namespace {

AccessOutcome OutcomeOf(bool found, Record::Source source, bool cached, bool unavailable) {
  if (found) {
    if (source == Record::Source::kConfigFile) return AccessOutcome::kFile;
    return cached ? AccessOutcome::kCache : AccessOutcome::kDatabase;
  }
  return unavailable ? AccessOutcome::kUnavailable : AccessOutcome::kNotFound;
}

}  // namespace

// Moves the server's name out of the lookup, so a caller that still needs lookup.database must
// read it first.
void QueryAccess::Found(NameserverLookup& lookup) {
  outcome =
      OutcomeOf(lookup.nameserver != nullptr, lookup.source, lookup.cached, lookup.Unavailable());
  database = std::move(lookup.database);
}

void QueryAccess::Found(EntityLookup& lookup) {
  // A registrar found is reported as kDatabase or kCache, never kFile, because the source passed
  // is fixed.
  outcome = OutcomeOf(lookup.registrar != nullptr, Record::Source::kDatabase, lookup.cached,
                      lookup.Unavailable());
  database = std::move(lookup.database);
}

void QueryAccess::Found(SearchResult& result) {
  switch (result.status) {
    case SearchStatus::kBadRequest:
    case SearchStatus::kOff:
      outcome = AccessOutcome::kBadRequest;
      break;
    case SearchStatus::kUnavailable:
      outcome = AccessOutcome::kUnavailable;
      break;
    // A search that is too broad gives no objects, so it is logged like one that matched nothing.
    case SearchStatus::kTooBroad:
      outcome = AccessOutcome::kNotFound;
      break;
    case SearchStatus::kDone:
      // front() may only be read when there are hits; for an empty page the source is a filler
      // that OutcomeOf ignores.
      outcome =
          OutcomeOf(!result.hits.empty(),
                    result.hits.empty() ? Record::Source::kDatabase : result.hits.front().source,
                    false, false);
      break;
  }
  database = std::move(result.database);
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
