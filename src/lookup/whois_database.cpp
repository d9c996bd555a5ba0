#include "lookup/whois_database.h"

#include "lookup/whois_statement.h"

namespace vireod {

WhoisDatabase::WhoisDatabase(DatabaseLogin login, size_t connections,
                             std::chrono::seconds time_limit, std::chrono::seconds max_lag,
                             DatabasePool::Report report)
    : pool_(
          std::move(login), connections, time_limit, max_lag,
          [](DatabaseConnection& spare) {
            // A spare must be able to answer every lookup at once.
            unsigned int error = 0;
            spare.Prepared<WhoisStatement>(&error);
            return error;
          },
          std::move(report)) {}

DatabaseOutcome WhoisDatabase::Find(std::string_view key, Record* record,
                                    std::string* failed_host) {
  bool found = false;
  const DatabasePool::Outcome outcome = pool_.Use(
      [&](DatabaseConnection& connection) {
        unsigned int error = 0;
        WhoisStatement* select = connection.Prepared<WhoisStatement>(&error);
        return select != nullptr ? select->Find(key, record, &found) : error;
      },
      failed_host);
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

}  // namespace vireod
