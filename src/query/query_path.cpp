#include "query/query_path.h"

#include "logging/log_escape.h"
#include "lookup/lookup_key.h"

namespace vireod {

using Clock = std::chrono::steady_clock;

std::optional<NameserverLookup> Queries::StartNameserver(const DomainForms& name,
                                                         PendingLookup* pending, std::string_view) {
  *pending = PendingLookup{Protocol::kRdap, {}, name, Clock::now(), LookupKind::kNameserver, {}};
  return std::nullopt;
}

NameserverLookup Queries::FinishNameserver(const PendingLookup&) {
  NameserverLookup lookup;
  lookup.database_failed = true;
  return lookup;
}

std::optional<EntityLookup> Queries::StartEntity(std::string_view handle, PendingLookup* pending,
                                                 std::string_view) {
  *pending = PendingLookup{Protocol::kRdap, std::string(handle), {},
                           Clock::now(),    LookupKind::kEntity, {}};
  return std::nullopt;
}

EntityLookup Queries::FinishEntity(const PendingLookup&) {
  EntityLookup lookup;
  lookup.database_failed = true;
  return lookup;
}

std::optional<SearchResult> Queries::StartSearch(const SearchRequest&, PendingLookup*,
                                                 std::string_view) {
  SearchResult result;
  result.status = SearchStatus::kOff;
  return result;
}

SearchResult Queries::FinishSearch(const PendingLookup&) {
  SearchResult result;
  result.status = SearchStatus::kOff;
  return result;
}

QueryPath::QueryPath(RecordFinder& finder, Metrics& metrics, Logger& logger,
                     RedactionPolicy redaction, size_t search_limit)
    : finder_(finder),
      metrics_(metrics),
      logger_(logger),
      redaction_(std::move(redaction)),
      search_limit_(search_limit) {}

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
  if (!finder_.TryFind(key, &lookup)) {
    *pending = PendingLookup{Protocol::kWhois, std::move(key), {}, begin};
    return std::nullopt;
  }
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

std::optional<NameserverLookup> QueryPath::StartNameserver(const DomainForms& name,
                                                           PendingLookup* pending,
                                                           std::string_view entry_before) {
  return Queries::StartNameserver(name, pending, entry_before);
}

NameserverLookup QueryPath::FinishNameserver(const PendingLookup&) { return NameserverLookup{}; }

std::optional<EntityLookup> QueryPath::StartEntity(std::string_view handle, PendingLookup* pending,
                                                   std::string_view entry_before) {
  return Queries::StartEntity(handle, pending, entry_before);
}

EntityLookup QueryPath::FinishEntity(const PendingLookup&) { return EntityLookup{}; }

std::optional<SearchResult> QueryPath::StartSearch(const SearchRequest& request,
                                                   PendingLookup* pending,
                                                   std::string_view entry_before) {
  if (search_limit_ == 0) return Queries::StartSearch(request, pending, entry_before);
  *pending = PendingLookup{Protocol::kRdap, {}, {}, Clock::now(), LookupKind::kSearch, request};
  return std::nullopt;
}

SearchResult QueryPath::FinishSearch(const PendingLookup&) { return SearchResult{}; }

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
