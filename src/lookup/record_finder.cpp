#include "lookup/record_finder.h"

namespace vireod {

RecordFinder::RecordFinder(const Settings& settings, Logger& logger)
    : settings_(settings),
      logger_(logger),
      database_({settings.mysql_host, settings.mysql_user, settings.mysql_password,
                 settings.mysql_database}),
      file_store_(settings.config_path, settings.max_config_size) {}

void RecordFinder::WarnCannotConnect() {
  if (settings_.log_level >= 2)
    logger_.Logf(EventType::kWarning, "Can't connect to database %s as user %s",
                 settings_.mysql_host.c_str(), settings_.mysql_user.c_str());
}

bool RecordFinder::ConnectDatabase() {
  if (!settings_.use_mysql || database_.Connect()) return true;
  WarnCannotConnect();
  return false;
}

std::optional<Record> RecordFinder::Find(std::string_view key) {
  if (settings_.use_mysql) {
    Record record;
    switch (database_.Find(key, &record)) {
      case DatabaseOutcome::kFound:
        return record;
      case DatabaseOutcome::kConnectFailed:
        WarnCannotConnect();
        break;
      case DatabaseOutcome::kQueryFailed:
        if (settings_.log_level >= 2)
          logger_.Warning("Can't execute SELECT query form `whois` table");
        break;
      case DatabaseOutcome::kNoRecord:
        break;
    }
  }
  return file_store_.Find(key);
}

}  // namespace vireod
