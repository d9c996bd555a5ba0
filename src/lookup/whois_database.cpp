#include "lookup/whois_database.h"

#include <mysqld_error.h>

#include "lookup/domain_statement.h"
#include "lookup/known_names_statement.h"
#include "lookup/name_search_statement.h"
#include "lookup/nameserver_statement.h"
#include "lookup/registrar_statement.h"
#include "lookup/whois_statement.h"

namespace vireod {
namespace {

DatabaseOutcome OutcomeOf(DatabasePool::Outcome outcome, bool found) {
  switch (outcome) {
    case DatabasePool::Outcome::kRan:
      return found ? DatabaseOutcome::kFound : DatabaseOutcome::kNoRecord;
    case DatabasePool::Outcome::kConnectFailed:
      return DatabaseOutcome::kConnectFailed;
    case DatabasePool::Outcome::kFailed:
      break;
  }
  return DatabaseOutcome::kQueryFailed;
}

template <class S, class... Args>
unsigned int RunSearch(DatabaseConnection& connection, const DatabaseSearch& search,
                       std::vector<SearchRow>* rows, Args&&... args) {
  unsigned int error = 0;
  S* select = connection.Prepared<S>(&error, std::forward<Args>(args)...);
  if (select == nullptr) return error;
  return select->Run(search.keys, search.after, search.rows, rows);
}

}  // namespace

WhoisDatabase::WhoisDatabase(DatabaseLogin login, size_t connections,
                             std::chrono::seconds time_limit, std::chrono::seconds max_lag,
                             DatabasePool::Report report, DatabasePool::Report note)
    : note_(std::move(note)),
      pool_(
          std::move(login), connections, time_limit, max_lag,
          [this](DatabaseConnection& spare) {
            // A spare must be able to answer every lookup at once.
            unsigned int error = 0;
            if (TablesOf(spare, &error) == nullptr) return error;
            spare.Prepared<WhoisStatement>(&error);
            return error;
          },
          std::move(report)) {}

const RegistryTableSet* WhoisDatabase::TablesOf(DatabaseConnection& connection,
                                                unsigned int* error) {
  static const RegistryTableSet kNone;
  RegistryTables* tables = connection.Prepared<RegistryTables>(error);
  if (tables == nullptr) {
    if (ConnectionLost(*error)) return nullptr;
    *error = 0;
    return &kNone;
  }
  if (tables->FirstLook() && note_)
    note_(EventType::kInfo, "Database " + pool_.servers().HostText(connection.host()) +
                                " has tables: " + tables->found().Names());
  return &tables->found();
}

template <class Run>
DatabaseOutcome WhoisDatabase::Lookup(Run&& run, bool* found, DatabaseSource* source,
                                      Record* record) {
  *found = false;
  size_t answered_by = kNoHost;
  const auto asked = std::chrono::system_clock::now();
  const DatabasePool::Outcome outcome = pool_.Use(
      [&](DatabaseConnection& connection) {
        unsigned int error = 0;
        answered_by = connection.host();
        const RegistryTableSet* tables = TablesOf(connection, &error);
        if (tables == nullptr) return error;
        return run(connection, *tables);
      },
      source != nullptr ? &source->host : nullptr);
  if (outcome == DatabasePool::Outcome::kRan) {
    if (source != nullptr) source->host = pool_.servers().HostText(answered_by);
    if (*found && record != nullptr) {
      // The row is as recent as the question, less how far the server that
      // answered is behind the most advanced one, where that is known.
      record->data_as_of = asked;
      if (const auto lag = pool_.servers().Lag(answered_by, DatabaseServers::Clock::now()))
        record->data_as_of -= std::chrono::duration_cast<std::chrono::system_clock::duration>(*lag);
    }
  }
  return OutcomeOf(outcome, *found);
}

DatabaseOutcome WhoisDatabase::Find(std::string_view key, Record* record, DatabaseSource* source) {
  bool found = false;
  return Lookup(
      [&](DatabaseConnection& connection, const RegistryTableSet&) {
        unsigned int error = 0;
        WhoisStatement* select = connection.Prepared<WhoisStatement>(&error);
        return select != nullptr ? select->Find(key, record, &found) : error;
      },
      &found, source, record);
}

DatabaseOutcome WhoisDatabase::FindWithRegistry(std::string_view key, Record* record,
                                                DatabaseSource* source) {
  bool found = false;
  return Lookup(
      [&](DatabaseConnection& connection, const RegistryTableSet& tables) {
        unsigned int error = 0;
        // Without the tables, the plain SELECT: nothing more to pay.
        if (!tables.ForDomains()) {
          WhoisStatement* select = connection.Prepared<WhoisStatement>(&error);
          return select != nullptr ? select->Find(key, record, &found) : error;
        }
        DomainStatement* select = connection.Prepared<DomainStatement>(&error, tables);
        return select != nullptr ? select->Find(key, record, &found) : error;
      },
      &found, source, record);
}

DatabaseOutcome WhoisDatabase::FindNameserver(std::string_view key, Nameserver* nameserver,
                                              DatabaseSource* source) {
  bool found = false;
  return Lookup(
      [&](DatabaseConnection& connection, const RegistryTableSet& tables) -> unsigned int {
        if (!tables.ForHosts()) return 0;
        unsigned int error = 0;
        NameserverStatement* select = connection.Prepared<NameserverStatement>(&error, tables);
        return select != nullptr ? select->Find(key, nameserver, &found) : error;
      },
      &found, source);
}

DatabaseOutcome WhoisDatabase::FindRegistrar(std::string_view handle, Registrar* registrar,
                                             DatabaseSource* source) {
  bool found = false;
  return Lookup(
      [&](DatabaseConnection& connection, const RegistryTableSet& tables) -> unsigned int {
        if (!tables.registrar) return 0;
        unsigned int error = 0;
        RegistrarStatement* select = connection.Prepared<RegistrarStatement>(&error);
        return select != nullptr ? select->Find(handle, registrar, &found) : error;
      },
      &found, source);
}

SearchRun WhoisDatabase::Search(const DatabaseSearch& search, std::vector<SearchRow>* rows,
                                DatabaseSource* source) {
  rows->clear();
  bool no_tables = false;
  unsigned int last_error = 0;
  const DatabasePool::Outcome outcome = pool_.Use(
      [&](DatabaseConnection& connection) -> unsigned int {
        rows->clear();
        unsigned int error = 0;
        const RegistryTableSet* tables = TablesOf(connection, &error);
        if (tables == nullptr) return error;
        no_tables = !CanSearch(search.kind, *tables);
        if (no_tables) return 0;
        constexpr int kSeconds = kSearchStatementSeconds;
        switch (search.kind) {
          case SearchKind::kDomainsByName:
            error = RunSearch<NameSearchStatement<SearchKind::kDomainsByName>>(
                connection, search, rows, *tables, kSeconds);
            break;
          case SearchKind::kDomainsByNsLdhName:
            error = RunSearch<NameSearchStatement<SearchKind::kDomainsByNsLdhName>>(
                connection, search, rows, *tables, kSeconds);
            break;
          case SearchKind::kDomainsByNsIp:
            error = RunSearch<NameSearchStatement<SearchKind::kDomainsByNsIp>>(
                connection, search, rows, *tables, kSeconds);
            break;
          case SearchKind::kNameserversByName:
            error = RunSearch<NameSearchStatement<SearchKind::kNameserversByName>>(
                connection, search, rows, *tables, kSeconds);
            break;
          case SearchKind::kNameserversByIp:
            error = RunSearch<NameSearchStatement<SearchKind::kNameserversByIp>>(
                connection, search, rows, *tables, kSeconds);
            break;
          case SearchKind::kEntitiesByFn: {
            RegistrarSearchStatement* select =
                connection.Prepared<RegistrarSearchStatement>(&error, kSeconds);
            if (select == nullptr) break;
            std::vector<Registrar> registrars;
            error = select->Run(search.keys.empty() ? std::string_view() : search.keys.front(),
                                search.after, search.after_handle, search.rows, &registrars);
            for (Registrar& registrar : registrars) {
              SearchRow row;
              row.name = registrar.name;
              row.handle = registrar.handle;
              row.registrar = std::make_shared<const Registrar>(std::move(registrar));
              rows->push_back(std::move(row));
            }
            break;
          }
        }
        last_error = error;
        return error;
      },
      source != nullptr ? &source->host : nullptr);
  switch (outcome) {
    case DatabasePool::Outcome::kRan:
      return no_tables ? SearchRun::kNoTables : SearchRun::kRan;
    case DatabasePool::Outcome::kConnectFailed:
      return SearchRun::kConnectFailed;
    case DatabasePool::Outcome::kFailed:
      break;
  }
  rows->clear();
  return last_error == ER_STATEMENT_TIMEOUT ? SearchRun::kTimedOut : SearchRun::kFailed;
}

SearchRun WhoisDatabase::KnownNames(KnownKind kind, std::span<const std::string> names,
                                    std::vector<bool>* known, DatabaseSource* source) {
  known->assign(names.size(), false);
  if (names.empty()) return SearchRun::kRan;
  bool no_tables = false;
  const DatabasePool::Outcome outcome = pool_.Use(
      [&](DatabaseConnection& connection) -> unsigned int {
        unsigned int error = 0;
        const RegistryTableSet* tables = TablesOf(connection, &error);
        if (tables == nullptr) return error;
        if (kind == KnownKind::kDomains) {
          auto* select =
              connection.Prepared<KnownNamesStatement<StatementSlot::kKnownDomains>>(&error);
          return select != nullptr ? select->Run(names, known) : error;
        }
        no_tables = !tables->host;
        if (no_tables) return 0;
        auto* select = connection.Prepared<KnownNamesStatement<StatementSlot::kKnownHosts>>(&error);
        return select != nullptr ? select->Run(names, known) : error;
      },
      source != nullptr ? &source->host : nullptr);
  switch (outcome) {
    case DatabasePool::Outcome::kRan:
      return no_tables ? SearchRun::kNoTables : SearchRun::kRan;
    case DatabasePool::Outcome::kConnectFailed:
      return SearchRun::kConnectFailed;
    case DatabasePool::Outcome::kFailed:
      break;
  }
  return SearchRun::kFailed;
}

}  // namespace vireod
