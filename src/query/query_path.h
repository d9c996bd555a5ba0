// QueryPath: the one way from a name a client sent to its answer, for WHOIS
// and RDAP alike. It makes the lookup key (WHOIS: lower case, '"' as '\'';
// RDAP: the forms the response names), logs "Requested domain" with the key
// escaped, finds the record (the database, then the file, the other IDN
// form), applies the privacy rules, and counts the query and its time in
// the metrics. The front ends only parse their request and render the
// answer.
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
#include "metrics/metrics.h"

namespace vireod {

// A query that could not be answered without blocking: what a lookup
// thread needs to finish it.
struct PendingLookup {
  Protocol protocol = Protocol::kWhois;
  std::string key;     // WHOIS
  DomainForms domain;  // RDAP
  std::chrono::steady_clock::time_point begin;
};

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
                                                std::string_view entry_before) = 0;
  // Finishes a pending query; may block (the database, reading a changed
  // file).
  virtual LookupResult Finish(const PendingLookup& pending) = 0;
};

class QueryPath final : public Queries {
 public:
  // `finder`, `metrics` and `logger` must outlive the path.
  QueryPath(RecordFinder& finder, Metrics& metrics, Logger& logger, RedactionPolicy redaction);

  std::optional<LookupResult> StartWhois(std::string_view line, PendingLookup* pending) override;
  std::optional<LookupResult> StartRdap(const DomainForms& name, PendingLookup* pending,
                                        std::string_view entry_before) override;
  LookupResult Finish(const PendingLookup& pending) override;

 private:
  // The "Requested domain" entry for `key`, after `entry_before` if any.
  void LogRequested(std::string_view key, std::string_view entry_before);
  // A lookup is done: redacts, counts, and times it.
  void Done(LookupResult& lookup, Protocol protocol, std::chrono::steady_clock::time_point begin);

  RecordFinder& finder_;
  Metrics& metrics_;
  Logger& logger_;
  const RedactionPolicy redaction_;
};

}  // namespace vireod
