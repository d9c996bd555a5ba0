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

DatabaseOutcome WhoisDatabase::Find(std::string_view key, Record* record, DatabaseSource* source) {
  bool found = false;
  size_t answered_by = kNoHost;
  const auto asked = std::chrono::system_clock::now();
  const DatabasePool::Outcome outcome = pool_.Use(
      [&](DatabaseConnection& connection) {
        unsigned int error = 0;
        answered_by = connection.host();
        WhoisStatement* select = connection.Prepared<WhoisStatement>(&error);
        return select != nullptr ? select->Find(key, record, &found) : error;
      },
      source != nullptr ? &source->host : nullptr);
  switch (outcome) {
    case DatabasePool::Outcome::kRan:
      if (source != nullptr) source->host = pool_.servers().HostText(answered_by);
      if (!found) return DatabaseOutcome::kNoRecord;
      // The row is as recent as the question, less how far the server that
      // answered is behind the most advanced one, where that is known.
      record->data_as_of = asked;
      if (const auto lag = pool_.servers().Lag(answered_by, DatabaseServers::Clock::now()))
        record->data_as_of -= std::chrono::duration_cast<std::chrono::system_clock::duration>(*lag);
      return DatabaseOutcome::kFound;
    case DatabasePool::Outcome::kConnectFailed:
      return DatabaseOutcome::kConnectFailed;
    case DatabasePool::Outcome::kFailed:
      break;
  }
  return DatabaseOutcome::kQueryFailed;
}

}  // namespace vireod
