// RecordFinder: the record of a lookup key, from the table whois first (when
// the database is in use) and then from the configuration file. Logs the
// database warnings.
//
// Thread safe.
#pragma once

#include <optional>
#include <string_view>

#include "config/settings.h"
#include "logging/event_log.h"
#include "lookup/file_store.h"
#include "lookup/record.h"
#include "lookup/whois_database.h"

namespace vireod {

class RecordFinder {
 public:
  // `settings` and `logger` must outlive the finder.
  RecordFinder(const Settings& settings, Logger& logger);

  // Opens the database connection when the database is in use; true when
  // that succeeded or there is none to open. Logs the connection warning.
  bool ConnectDatabase();

  std::optional<Record> Find(std::string_view key);

  ConfigFileStore& file_store() { return file_store_; }

 private:
  void WarnCannotConnect();

  const Settings& settings_;
  Logger& logger_;
  WhoisDatabase database_;
  ConfigFileStore file_store_;
};

}  // namespace vireod
