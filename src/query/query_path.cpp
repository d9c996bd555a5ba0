/*
 * Splits each query into a Start step, which answers only if the finder can do so without
 * blocking, and a Finish step for the rest. PendingLookup carries the key or name and the start
 * time from one to the other, so a query must be finished by the method that matches its Start.
 * Whichever step gets the finder's answer passes it once to Done (WHOIS and RDAP domains) or
 * Counted (the other objects). QueryPath's own members do not change after construction; its
 * threads share state only through the finder, the metrics and the logger. The Queries defaults do
 * no lookup at all.
 */
#include "query/query_path.h"

#include "logging/log_escape.h"
#include "lookup/lookup_key.h"

namespace vireod {

using Clock = std::chrono::steady_clock;

// Never answers at once: the caller is sent on to FinishNameserver, whose default then reports
// database_failed. The entity pair below works the same way.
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

// Unlike the two defaults above, this answers at once with kOff and leaves *pending untouched, so
// FinishSearch is not needed after it.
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
  // "Requested domain " takes 17 of the 32 bytes, which leaves 15 for escapes before the string
  // has to grow.
  entry.reserve(32 + key.size());  // grows only for escapes
  entry = "Requested domain ";
  AppendEscapedForLog(entry, key);
  if (entry_before.empty()) {
    logger_.Debug(entry);
  } else {
    // Both entries go to the logger in one call, which keeps the front end's entry directly before
    // this one.
    logger_.Log(EventType::kDebug, {entry_before, entry});
  }
}

std::optional<LookupResult> QueryPath::StartWhois(std::string_view line, PendingLookup* pending) {
  const Clock::time_point begin = Clock::now();
  std::string key = MakeLookupKey(line);
  LogRequested(key, {});
  LookupResult lookup;
  // The lookup must come before the key is moved into *pending; after the move, key no longer
  // holds the name.
  const bool answered = finder_.TryFind(key, &lookup);
  *pending = PendingLookup{Protocol::kWhois, std::move(key), {}, begin};
  // The time is not observed here: Finish does that, so a pending query is counted once.
  if (!answered) return std::nullopt;
  Done(lookup, Protocol::kWhois, begin);
  return lookup;
}

std::optional<LookupResult> QueryPath::StartRdap(const DomainForms& name, PendingLookup* pending,
                                                 std::string_view entry_before) {
  const Clock::time_point begin = Clock::now();
  LogRequested(name.unicode.empty() ? name.ldh : name.unicode, entry_before);
  LookupResult lookup;
  // *pending is written only when the lookup has to wait; after an immediate answer it keeps what
  // it held, unlike in StartWhois.
  if (!finder_.TryFindDomain(name, &lookup)) {
    *pending = PendingLookup{Protocol::kRdap, {}, name, begin};
    return std::nullopt;
  }
  Done(lookup, Protocol::kRdap, begin);
  return lookup;
}

// Chooses by protocol alone and does not look at pending.kind, so a name server, entity or search
// must go to its own Finish method. The latency runs from pending.begin and so includes the wait
// for a lookup thread.
LookupResult QueryPath::Finish(const PendingLookup& pending) {
  LookupResult lookup = pending.protocol == Protocol::kRdap ? finder_.FindDomain(pending.domain)
                                                            : finder_.Find(pending.key);
  Done(lookup, pending.protocol, pending.begin);
  return lookup;
}

std::optional<NameserverLookup> QueryPath::StartNameserver(const DomainForms& name,
                                                           PendingLookup* pending,
                                                           std::string_view entry_before) {
  const Clock::time_point begin = Clock::now();
  LogEntry("Requested nameserver ", name.unicode.empty() ? name.ldh : name.unicode, entry_before);
  NameserverLookup lookup;
  if (!finder_.TryFindNameserver(name, &lookup)) {
    *pending = PendingLookup{Protocol::kRdap, {}, name, begin, LookupKind::kNameserver};
    return std::nullopt;
  }
  // The same call as in FinishNameserver: a name server is counted alike whether it was answered
  // at once or later, only with a different start time.
  Counted(RdapObject::kNameserver, lookup.nameserver != nullptr, lookup.source,
          lookup.Unavailable(), begin);
  return lookup;
}

NameserverLookup QueryPath::FinishNameserver(const PendingLookup& pending) {
  NameserverLookup lookup = finder_.FindNameserver(pending.domain);
  Counted(RdapObject::kNameserver, lookup.nameserver != nullptr, lookup.source,
          lookup.Unavailable(), pending.begin);
  return lookup;
}

std::optional<EntityLookup> QueryPath::StartEntity(std::string_view handle, PendingLookup* pending,
                                                   std::string_view entry_before) {
  const Clock::time_point begin = Clock::now();
  LogEntry("Requested entity ", handle, entry_before);
  EntityLookup lookup;
  // The handle is copied into a string, since the bytes behind the view need not last until
  // FinishEntity runs on another thread.
  if (!finder_.TryFindEntity(handle, &lookup)) {
    *pending = PendingLookup{Protocol::kRdap, std::string(handle), {}, begin, LookupKind::kEntity};
    return std::nullopt;
  }
  // Counted wants a store, and for entities it is fixed: a registrar found counts as kDatabase.
  Counted(RdapObject::kEntity, lookup.registrar != nullptr, Record::Source::kDatabase,
          lookup.Unavailable(), begin);
  return lookup;
}

EntityLookup QueryPath::FinishEntity(const PendingLookup& pending) {
  EntityLookup lookup = finder_.FindEntity(pending.key);
  Counted(RdapObject::kEntity, lookup.registrar != nullptr, Record::Source::kDatabase,
          lookup.Unavailable(), pending.begin);
  return lookup;
}

std::optional<SearchResult> QueryPath::StartSearch(const SearchRequest& request,
                                                   PendingLookup* pending,
                                                   std::string_view entry_before) {
  const Clock::time_point begin = Clock::now();
  std::string what(SearchParameter(request.kind));
  what += request.pattern;
  LogEntry("Requested search ", what, entry_before);
  // Returns before any lookup, so a search that is switched off is logged but adds nothing to the
  // metrics or the latency.
  if (search_limit_ == 0) {
    SearchResult result;
    result.status = SearchStatus::kOff;
    return result;
  }
  // Every search reads the database or the file's index: a lookup thread's work.
  *pending = PendingLookup{Protocol::kRdap, {}, {}, begin, LookupKind::kSearch, request};
  return std::nullopt;
}

SearchResult QueryPath::FinishSearch(const PendingLookup& pending) {
  SearchResult result = finder_.Search(pending.search, search_limit_);
  // Two flags rather than one source, because a page can mix stores: 3 database hits and 2 file
  // hits count as kDatabase, 2 file hits alone as kFile.
  bool database = false, file = false;
  for (const SearchHit& hit : result.hits)
    (hit.source == Record::Source::kDatabase ? database : file) = true;
  // A page's outcome: the first store it holds objects of.
  metrics_.rdap_search_results.Add(result.hits.size());
  if (result.status == SearchStatus::kDone || result.status == SearchStatus::kUnavailable) {
    // On an empty page the source comes out as kConfigFile, but Counted ignores it when nothing
    // was found.
    Counted(RdapObject::kSearch, database || file,
            database ? Record::Source::kDatabase : Record::Source::kConfigFile,
            result.status == SearchStatus::kUnavailable, pending.begin);
  } else {
    // Refused or too broad: a query all the same, that found nothing.
    Counted(RdapObject::kSearch, false, Record::Source::kDatabase, false, pending.begin);
  }
  return result;
}

void QueryPath::LogEntry(std::string_view text, std::string_view value,
                         std::string_view entry_before) {
  std::string entry;
  // 16 bytes are spare for escapes; a value that needs more only makes the string grow.
  entry.reserve(text.size() + 16 + value.size());
  entry = text;
  AppendEscapedForLog(entry, value);
  if (entry_before.empty()) {
    logger_.Debug(entry);
  } else {
    logger_.Log(EventType::kDebug, {entry_before, entry});
  }
}

void QueryPath::Counted(RdapObject object, bool found, Record::Source source, bool unavailable,
                        Clock::time_point begin) {
  metrics_.lookup_latency.Observe(Clock::now() - begin);
  // A find overrides unavailable: a search page that has hits although its status is kUnavailable
  // counts under the store of its hits.
  QueryOutcome outcome = unavailable ? QueryOutcome::kUnavailable : QueryOutcome::kNotFound;
  if (found)
    outcome = source == Record::Source::kDatabase ? QueryOutcome::kDatabase : QueryOutcome::kFile;
  metrics_.Query(Protocol::kRdap, outcome);
  metrics_.RdapLookup(object);
}

// Changes the lookup in place, so it must run before the result is returned: until then
// lookup.record is the unredacted record. Each answer passes through here once; a second call
// would count the query twice.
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
      // Redact works on the copy and the pointer is swapped afterwards, so other holders of the
      // original record keep seeing it whole. With redaction off, no copy is made.
      lookup.redacted = Redact(*redacted, redaction_);
      lookup.record = std::move(redacted);
    }
  }
  metrics_.Query(protocol, outcome);
  // The query counter above covers both protocols; the count by object kind is RDAP's alone, and
  // what reaches this point under RDAP is a domain.
  if (protocol == Protocol::kRdap) metrics_.RdapLookup(RdapObject::kDomain);
}

}  // namespace vireod
