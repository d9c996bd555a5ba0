// RecordDatabase: where RecordFinder asks for a record before the
// configuration file. WhoisDatabase is the real one (the table whois on one
// or more servers); tests put a fake in its place.
//
// Implementations are thread safe: lookups call Find from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/database_host_stats.h"
#include "lookup/record.h"
#include "lookup/registry.h"
#include "lookup/search.h"

namespace vireod {

enum class DatabaseOutcome {
  kFound,          // *record holds the row
  kNoRecord,       // no row: the name is not in the table
  kConnectFailed,  // no server could be reached (or none was tried: they just failed)
  kQueryFailed,    // a server rejected the SELECT
};

// The database's part of a search page: the SELECT of `kind` (see
// name_search_statement.h and registrar_statement.h).
struct DatabaseSearch {
  SearchKind kind = SearchKind::kDomainsByName;
  // The key texts: LIKE patterns ('\' escapes) of the name's forms, the
  // host name's forms, or the address; kEntitiesByFn one LIKE pattern.
  std::vector<std::string> keys;
  std::string after;         // the cursor: the page starts after this name
  std::string after_handle;  // kEntitiesByFn: and after this handle among equal names
  size_t rows = 1;           // LIMIT
};

// A row a search found: the name as stored, its handle and EPP status text
// (empty when not known); kEntitiesByFn: `registrar`.
struct SearchRow {
  std::string name;
  std::string handle;
  std::string status;
  std::shared_ptr<const Registrar> registrar;
};

enum class SearchRun {
  kRan,            // *rows holds what the SELECT gave
  kConnectFailed,  // no server could be reached
  kFailed,         // a server rejected the SELECT
  kTimedOut,       // the server gave up at the statement's time limit
  kNoTables,       // the tables this search reads are not there: no rows
};

// Which names KnownNames asks for.
enum class KnownKind { kDomains, kHosts };

// Who gave a database answer.
struct DatabaseSource {
  // The server that answered (kFound, kNoRecord) or failed last
  // (kConnectFailed, kQueryFailed), as the configuration wrote it; empty
  // when not known.
  std::string host;
  // A RecordCache's answer that took no call of the lookup's own: a kept
  // one, or the answer to an identical lookup's call in flight.
  bool cached = false;
};

class RecordDatabase {
 public:
  virtual ~RecordDatabase() = default;

  // The record of the lookup key `key`; *source (when not null) says who
  // answered, or which server failed last, for the warning. On kFound it may set
  // record->data_as_of: a database that knows how far the server that
  // answered lags behind its primary sets the time it asked less that lag;
  // one that leaves it at the epoch gets the time it was asked
  // (StampDataAsOf).
  virtual DatabaseOutcome Find(std::string_view key, Record* record, DatabaseSource* source) = 0;

  // Find, the record with its registry data (Record::registry) when the
  // database has the tables; the same row otherwise.
  virtual DatabaseOutcome FindWithRegistry(std::string_view key, Record* record,
                                           DatabaseSource* source) {
    return Find(key, record, source);
  }
  // The name server `key` (one of its forms, lower case); kNoRecord when no
  // table has it, or there are no tables.
  virtual DatabaseOutcome FindNameserver(std::string_view /*key*/, Nameserver* /*nameserver*/,
                                         DatabaseSource* /*source*/) {
    return DatabaseOutcome::kNoRecord;
  }
  // The registrar whose handle is `handle`.
  virtual DatabaseOutcome FindRegistrar(std::string_view /*handle*/, Registrar* /*registrar*/,
                                        DatabaseSource* /*source*/) {
    return DatabaseOutcome::kNoRecord;
  }
  // The SELECT of a search page; rows in the statement's order.
  virtual SearchRun Search(const DatabaseSearch& /*search*/, std::vector<SearchRow>* rows,
                           DatabaseSource* /*source*/) {
    rows->clear();
    return SearchRun::kNoTables;
  }
  // Which of `names` (lower case, at most 32) the database has: known[i]
  // for names[i].
  virtual SearchRun KnownNames(KnownKind /*kind*/, std::span<const std::string> names,
                               std::vector<bool>* known, DatabaseSource* /*source*/) {
    known->assign(names.size(), false);
    return SearchRun::kNoTables;
  }

  // Opens the connections before the first lookup: false, with the reason
  // in *error (when not null), when no server can be reached. A store with
  // nothing to open is ready.
  // *failed_host (when not null) names the server that failed last.
  virtual bool Connect(std::string* /*error*/, std::string* /*failed_host*/) { return true; }
  // From now on no Find tries to reach a server: a stop waits for no more
  // than the calls already under way.
  virtual void Shutdown() {}
  // Connections a lookup opened again after the first, for the metrics.
  virtual uint64_t Reconnects() const { return 0; }
  // Each server's state and counts, for the metrics; none when there are no
  // servers.
  virtual std::vector<DatabaseHostStats> HostStats() const { return {}; }
  // When a server last answered anything (a lookup, the background probe);
  // nullopt when none ever did, or there are no servers.
  virtual std::optional<std::chrono::steady_clock::time_point> LastAnswer() const {
    return std::nullopt;
  }
};

// The time of the question `asked`, on a row the database left without a
// data_as_of: with no lag known, the row is as recent as the question.
inline void StampDataAsOf(Record& record, std::chrono::system_clock::time_point asked) {
  if (record.data_as_of == std::chrono::system_clock::time_point{}) record.data_as_of = asked;
}

}  // namespace vireod
