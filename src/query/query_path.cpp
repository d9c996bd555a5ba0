#include "query/query_path.h"

#include "logging/log_escape.h"
#include "lookup/lookup_key.h"

namespace vireod {

using Clock = std::chrono::steady_clock;

QueryPath::QueryPath(RecordFinder& finder, Metrics& metrics, Logger& logger,
                     RedactionPolicy redaction)
    : finder_(finder), metrics_(metrics), logger_(logger), redaction_(std::move(redaction)) {}

void QueryPath::LogRequested(std::string_view key, std::string_view entry_before) {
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
}

std::optional<LookupResult> QueryPath::StartWhois(std::string_view line, PendingLookup* pending) {
  const Clock::time_point begin = Clock::now();
  std::string key = MakeLookupKey(line);
  LogRequested(key, {});
  LookupResult lookup;
  const bool answered = finder_.TryFind(key, &lookup);
  *pending = PendingLookup{Protocol::kWhois, std::move(key), {}, begin};
  if (!answered) return std::nullopt;
  Done(lookup, Protocol::kWhois, begin);
  return lookup;
}

std::optional<LookupResult> QueryPath::StartRdap(const DomainForms& name, PendingLookup* pending,
                                                 std::string_view entry_before) {
  const Clock::time_point begin = Clock::now();
  LogRequested(name.unicode.empty() ? name.ldh : name.unicode, entry_before);
  LookupResult lookup;
  if (!finder_.TryFindDomain(name, &lookup)) {
    *pending = PendingLookup{Protocol::kRdap, {}, name, begin};
    return std::nullopt;
  }
  Done(lookup, Protocol::kRdap, begin);
  return lookup;
}

LookupResult QueryPath::Finish(const PendingLookup& pending) {
  LookupResult lookup = pending.protocol == Protocol::kRdap ? finder_.FindDomain(pending.domain)
                                                            : finder_.Find(pending.key);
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
      lookup.record_kept = false;
    }
  }
  metrics_.Query(protocol, outcome);
}

}  // namespace vireod
