#include "query/query_path.h"

#include "logging/log_escape.h"
#include "lookup/lookup_key.h"

namespace vireod {

using Clock = std::chrono::steady_clock;

QueryPath::QueryPath(RecordFinder& finder, Metrics& metrics, Logger& logger,
                     RedactionPolicy redaction)
    : finder_(finder), metrics_(metrics), logger_(logger), redaction_(std::move(redaction)) {}

std::optional<LookupResult> QueryPath::Start(Protocol protocol, std::string_view name,
                                             PendingLookup* pending,
                                             std::string_view entry_before) {
  const Clock::time_point begin = Clock::now();
  std::string key = MakeLookupKey(name);
  // Client text: escaped, so that it cannot end the entry or reach the
  // terminal of whoever reads the log. The lookup uses the key as it is.
  std::string entry;
  entry.reserve(32 + key.size());  // grows only for escapes
  entry = "Requested domain ";
  AppendEscapedForLog(entry, key);
  if (entry_before.empty()) {
    logger_.Debug(entry);
  } else {
    logger_.Log(EventType::kDebug, {entry_before, entry});
  }
  LookupResult lookup;
  if (!finder_.TryFind(key, &lookup)) {
    *pending = PendingLookup{protocol, std::move(key), begin};
    return std::nullopt;
  }
  Done(lookup, protocol, begin);
  return lookup;
}

LookupResult QueryPath::Finish(const PendingLookup& pending) {
  LookupResult lookup = finder_.Find(pending.key);
  Done(lookup, pending.protocol, pending.begin);
  return lookup;
}

void QueryPath::Done(LookupResult& lookup, Protocol protocol, Clock::time_point begin) {
  metrics_.lookup_latency.Observe(Clock::now() - begin);
  QueryOutcome outcome =
      lookup.Unavailable() ? QueryOutcome::kUnavailable : QueryOutcome::kNotFound;
  if (lookup.record) {
    outcome = lookup.record->source == Record::Source::kDatabase ? QueryOutcome::kDatabase
                                                                 : QueryOutcome::kFile;
    if (redaction_.enabled) {
      // The record found may be shared (the file store keeps it): redacted
      // in a copy of its own.
      auto redacted = std::make_shared<Record>(*lookup.record);
      lookup.redacted = Redact(*redacted, redaction_);
      lookup.record = std::move(redacted);
    }
  }
  metrics_.Query(protocol, outcome);
}

}  // namespace vireod
