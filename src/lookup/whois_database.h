// WhoisDatabase: the table whois on one database server or several, through
// a DatabasePool (failover, the servers' states; see database_pool.h, and
// database_prober.h for failback and lag), with the SELECT prepared once
// per connection (WhoisStatement). Beside it the optional rdap_* tables
// (db/rdap.sql), found once per connection (RegistryTables, logged as
// "Database HOST has tables: ..."), each used only where the connection
// has it: a record with its registry data (DomainStatement), name servers
// (NameserverStatement), registrars (RegistrarStatement) and the searches
// (NameSearchStatement, RegistrarSearchStatement, KnownNamesStatement).
// Each statement is prepared on a connection when it is first used there.
//
// Thread safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "lookup/database_host_stats.h"
#include "lookup/database_pool.h"
#include "lookup/record.h"
#include "lookup/record_database.h"
#include "lookup/registry_tables.h"

namespace vireod {

class WhoisDatabase final : public RecordDatabase {
 public:
  // What a lookup spends on the servers at most, by default.
  static constexpr std::chrono::seconds kTimeLimit{5};

  // What a search's SELECT may take before the server gives it up.
  static constexpr int kSearchStatementSeconds = 2;

  // `time_limit` bounds what a lookup spends on the servers; a server more
  // than `max_lag` behind the most advanced one is avoided (0: lag never
  // is); the prober's log entries go to `report`, the tables each
  // connection found to `note` (Info).
  WhoisDatabase(DatabaseLogin login, size_t connections,
                std::chrono::seconds time_limit = kTimeLimit,
                std::chrono::seconds max_lag = std::chrono::seconds(kDefaultDatabaseMaxLag),
                DatabasePool::Report report = {}, DatabasePool::Report note = {});

  // Opens every connection, each to the first server that answers: the
  // configured user, password and database, the host's port (0: the
  // client library's default, and no socket path), character set utf8mb4.
  // False when the first connection cannot be opened to any server, with
  // the client library's reason in *error (with several servers, each
  // one's, "host: reason; ...") and the last server tried in *failed_host;
  // the other connections are opened later by the lookups that need them.
  // Starts the prober when it succeeds. Call once.
  bool Connect(std::string* error = nullptr, std::string* failed_host = nullptr) override {
    return pool_.Connect(error, failed_host);
  }

  // The record of `key`: the first row that the SELECT by domain_name finds
  // and whose domain_name, lower-cased as a query is (LowerCaseUtf8), is
  // `key` byte for byte; rows that the table's collation matched otherwise
  // are not the record. Its 46 values, NULL as empty text and every value
  // cut at its first NUL byte. *source names the server that answered (or
  // failed last).
  DatabaseOutcome Find(std::string_view key, Record* record, DatabaseSource* source) override;
  // Find with the registry data of the rdap_* tables the connection has:
  // one statement either way.
  DatabaseOutcome FindWithRegistry(std::string_view key, Record* record,
                                   DatabaseSource* source) override;
  DatabaseOutcome FindNameserver(std::string_view key, Nameserver* nameserver,
                                 DatabaseSource* source) override;
  DatabaseOutcome FindRegistrar(std::string_view handle, Registrar* registrar,
                                DatabaseSource* source) override;
  SearchRun Search(const DatabaseSearch& search, std::vector<SearchRow>* rows,
                   DatabaseSource* source) override;
  SearchRun KnownNames(KnownKind kind, std::span<const std::string> names, std::vector<bool>* known,
                       DatabaseSource* source) override;

  // From now on no lookup tries to reach a server again, so a stop waits
  // for no more than the library calls already under way; ends the prober
  // and waits for it.
  void Shutdown() override { pool_.Shutdown(); }

  // Connections a lookup opened again after the first (on any server).
  uint64_t Reconnects() const override { return pool_.Reconnects(); }

  // Each server's state and counts, in the configuration's order.
  std::vector<DatabaseHostStats> HostStats() const override { return pool_.HostStats(); }

  std::optional<std::chrono::steady_clock::time_point> LastAnswer() const override {
    return pool_.servers().LastAnswer();
  }

 private:
  // The tables `connection` has, found on its first use (and logged);
  // null, with the library's error in *error, when the connection was lost
  // asking. A server that cannot say has none, this time.
  const RegistryTableSet* TablesOf(DatabaseConnection& connection, unsigned int* error);
  // Runs `run` on a connection with its tables; on kFound, stamps *record
  // (when not null) with the time of the row.
  template <class Run>
  DatabaseOutcome Lookup(Run&& run, bool* found, DatabaseSource* source, Record* record = nullptr);

  const DatabasePool::Report note_;
  DatabasePool pool_;
};

}  // namespace vireod
