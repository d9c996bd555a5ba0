// QueryPath: the one way from a name a client sent to its answer, for WHOIS
// and RDAP alike. It makes the lookup key (WHOIS: lower case, '"' as '\'';
// RDAP: the forms the response names), logs "Requested domain" with the key
// escaped, finds the record (the database, then the file, the other IDN
// form), applies the privacy rules, and counts the query and its time in
// the metrics. RDAP's other objects take the same way: a name server by
// its name, a registrar (entity) by its handle, and the searches, each with
// a Debug entry of its own ("Requested nameserver", "Requested entity",
// "Requested search"). The front ends only parse their request and render
// the answer.
//
// Thread safe: StartWhois and StartRdap run on the front ends' threads,
// Finish on the lookup threads, many at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "logging/event_log.h"
#include "lookup/idn.h"
#include "lookup/lookup_result.h"
#include "lookup/record_finder.h"
#include "lookup/redaction.h"
#include "lookup/search.h"
#include "metrics/metrics.h"

namespace vireod {

// What an RDAP query looks up.
enum class LookupKind { kRecord, kNameserver, kEntity, kSearch };

// A query that could not be answered without blocking: what a lookup
// thread needs to finish it.
struct PendingLookup {
  Protocol protocol = Protocol::kWhois;
  std::string key;     // WHOIS; kEntity: the handle
  DomainForms domain;  // RDAP: the domain, or kNameserver's host name
  std::chrono::steady_clock::time_point begin;
  LookupKind kind = LookupKind::kRecord;
  SearchRequest search = {};  // kSearch
};

// Tokens and searches. A lookup takes one token (ClientTable::TakeToken); a
// search takes one per result it returns, at least one, and returns no
// more results than the client holds tokens, the rest behind its paging
// link. The front end takes what the client holds, up to RdapSearchLimit
// (ClientTable::TakeTokens: none is a 429), asks for that many results
// (SearchRequest::limit), and gives back what the page did not use
// (SearchTokensUnused, to ClientTable::ReturnTokens).
inline size_t SearchTokensUnused(size_t taken, size_t results) {
  const size_t used = results < 1 ? 1 : results;
  return taken > used ? taken - used : 0;
}

// What the front ends ask of the query path; an interface, so that a front
// end can be tested against a path of the test's own.
class Queries {
 public:
  virtual ~Queries() = default;
  // A WHOIS query for the request line as the client sent it: looked up by
  // its lookup key (and, with IdnLookup, the key's other IDN form); logged,
  // then answered when that needs no blocking; otherwise nullopt, and
  // *pending holds what Finish needs. Either way pending->key is the key.
  virtual std::optional<LookupResult> StartWhois(std::string_view line, PendingLookup* pending) = 0;
  // An RDAP query for the domain name `name`, looked up by the very forms
  // the response names (RecordFinder::FindDomain); logged after
  // `entry_before`, a Debug entry of the front end's, when it is not empty
  // (written together); then as StartWhois. The logged key is the form
  // looked up first: the Unicode form when there is one, else the LDH form.
  virtual std::optional<LookupResult> StartRdap(const DomainForms& name, PendingLookup* pending,
                                                std::string_view entry_before = {}) = 0;
  // Finishes a pending query; may block (the database, reading a changed
  // file).
  virtual LookupResult Finish(const PendingLookup& pending) = 0;

  // RDAP's other lookups, each as StartRdap: answered now when that needs
  // no blocking, else nullopt with *pending for the Finish of its kind; a
  // Debug entry of its own after `entry_before`. The defaults answer that
  // the stores could not be asked (a path of a test's own need not offer
  // them).
  //
  // A name server by the forms of its name (the Unicode form first, then
  // the LDH form): from the database's tables, else as a name server of a
  // configuration-file record. Logged as "Requested nameserver NAME".
  virtual std::optional<NameserverLookup> StartNameserver(const DomainForms& name,
                                                          PendingLookup* pending,
                                                          std::string_view entry_before = {});
  virtual NameserverLookup FinishNameserver(const PendingLookup& pending);
  // A registrar by its handle, byte for byte. Logged as "Requested entity
  // HANDLE".
  virtual std::optional<EntityLookup> StartEntity(std::string_view handle, PendingLookup* pending,
                                                  std::string_view entry_before = {});
  virtual EntityLookup FinishEntity(const PendingLookup& pending);
  // A search, one page of it: kOff when RdapSearchLimit is 0; kBadRequest
  // for a refused pattern, address or cursor (without a lookup). Logged as
  // "Requested search KIND PATTERN" (KIND: the path and parameter, e.g.
  // "domains?name=").
  virtual std::optional<SearchResult> StartSearch(const SearchRequest& request,
                                                  PendingLookup* pending,
                                                  std::string_view entry_before = {});
  virtual SearchResult FinishSearch(const PendingLookup& pending);
};

class QueryPath final : public Queries {
 public:
  // `finder`, `metrics` and `logger` must outlive the path.
  // `search_limit`: RdapSearchLimit (0: searches are off).
  QueryPath(RecordFinder& finder, Metrics& metrics, Logger& logger, RedactionPolicy redaction,
            size_t search_limit = 0);

  std::optional<LookupResult> StartWhois(std::string_view line, PendingLookup* pending) override;
  std::optional<LookupResult> StartRdap(const DomainForms& name, PendingLookup* pending,
                                        std::string_view entry_before = {}) override;
  LookupResult Finish(const PendingLookup& pending) override;
  std::optional<NameserverLookup> StartNameserver(const DomainForms& name, PendingLookup* pending,
                                                  std::string_view entry_before = {}) override;
  NameserverLookup FinishNameserver(const PendingLookup& pending) override;
  std::optional<EntityLookup> StartEntity(std::string_view handle, PendingLookup* pending,
                                          std::string_view entry_before = {}) override;
  EntityLookup FinishEntity(const PendingLookup& pending) override;
  std::optional<SearchResult> StartSearch(const SearchRequest& request, PendingLookup* pending,
                                          std::string_view entry_before = {}) override;
  SearchResult FinishSearch(const PendingLookup& pending) override;

 private:
  // The "Requested domain" entry for `key`, after `entry_before` if any.
  void LogRequested(std::string_view key, std::string_view entry_before);
  // A Debug entry: `text` and then `value`, escaped (client text), after
  // `entry_before` if any.
  void LogEntry(std::string_view text, std::string_view value, std::string_view entry_before);
  // An RDAP lookup other than a domain's is done: counts and times it.
  void Counted(RdapObject object, bool found, Record::Source source, bool unavailable,
               std::chrono::steady_clock::time_point begin);
  // A lookup is done: redacts, counts, and times it.
  void Done(LookupResult& lookup, Protocol protocol, std::chrono::steady_clock::time_point begin);

  RecordFinder& finder_;
  Metrics& metrics_;
  Logger& logger_;
  const RedactionPolicy redaction_;
  const size_t search_limit_;
};

}  // namespace vireod
