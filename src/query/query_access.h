// QueryAccess: what the access log says of one query, gathered as the query
// goes: made when it comes (its time, its lookup key), told what its lookup
// found, and written as one line once its reply has gone, with the client
// and the bytes sent, by the front end that knows them.
//
// Not thread safe: one query's, handed from thread to thread with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/ip_address.h"
#include "logging/access_log.h"
#include "lookup/lookup_result.h"
#include "lookup/search.h"

namespace vireod {

// The outcome of a lookup: a record's source (kCache for a database record
// the record cache gave), kUnavailable or kNotFound.
AccessOutcome AccessOutcomeOf(const LookupResult& lookup);

struct QueryAccess {
  using Clock = std::chrono::steady_clock;

  Clock::time_point begin = Clock::now();
  std::optional<std::string> key;  // nullopt: none was made
  // Until a lookup says otherwise: a query that never got an answer.
  AccessOutcome outcome = AccessOutcome::kUnavailable;
  std::string database;  // the server that answered, as MySQLDB names it

  // The lookup's answer: its outcome and the server that gave it (taken
  // from `lookup`).
  void Found(LookupResult& lookup) {
    outcome = AccessOutcomeOf(lookup);
    database = std::move(lookup.database);
  }
  // RDAP's other lookups and searches, alike (a search page that holds
  // objects: the store of its first).
  void Found(NameserverLookup& lookup);
  void Found(EntityLookup& lookup);
  void Found(SearchResult& result);

  // Writes the line: the client and its port, the HTTP status (0: none),
  // the bytes sent, and the time from `begin` to now.
  void Write(const AccessLog& log, AccessProtocol protocol, const IpAddress& client,
             std::optional<uint16_t> port, int status, uint64_t bytes) const;
};

}  // namespace vireod
