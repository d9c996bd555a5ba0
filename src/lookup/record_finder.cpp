#include "lookup/record_finder.h"

#include "lookup/idn.h"
#include "lookup/whois_database.h"

namespace vireod {

RecordFinder::RecordFinder(const Settings& settings, Logger& logger)
    : settings_(settings),
      logger_(logger),
      database_(std::make_unique<WhoisDatabase>(
          DatabaseLogin{settings.mysql_host, settings.mysql_user, settings.mysql_password,
                        settings.mysql_database},
          static_cast<size_t>(settings.mysql_connections))),
      file_store_(settings.config_path, settings.max_config_size) {}

RecordFinder::~RecordFinder() = default;

void RecordFinder::Shutdown() { database_->Shutdown(); }

uint64_t RecordFinder::DatabaseReconnects() const { return database_->Reconnects(); }

void RecordFinder::WarnCannotConnect() {
  connect_warnings_.fetch_add(1, std::memory_order_relaxed);
  if (settings_.log_level >= 2)
    logger_.Logf(EventType::kWarning, "Can't connect to database %s as user %s",
                 settings_.mysql_host.c_str(), settings_.mysql_user.c_str());
}

bool RecordFinder::ConnectDatabase(std::string* error) {
  if (!settings_.use_mysql || database_->Connect(error)) return true;
  WarnCannotConnect();
  return false;
}

std::optional<std::string> RecordFinder::OtherForm(std::string_view key) const {
  if (!settings_.idn_lookup) return std::nullopt;
  std::optional<std::string> other;
  if (HasALabel(key)) {
    other = ToULabel(key);
  } else if (!IsAscii(key)) {
    other = ToALabel(key);
  }
  if (other && *other == key) return std::nullopt;
  return other;
}

LookupResult RecordFinder::FindOne(std::string_view key, bool ask_database) {
  LookupResult lookup;
  if (settings_.use_mysql && ask_database) {
    Record record;
    switch (database_->Find(key, &record)) {
      case DatabaseOutcome::kFound:
        lookup.record = std::make_shared<const Record>(std::move(record));
        return lookup;
      case DatabaseOutcome::kConnectFailed:
        WarnCannotConnect();
        lookup.database_failed = true;
        break;
      case DatabaseOutcome::kQueryFailed:
        if (settings_.log_level >= 2)
          logger_.Warning("Can't execute SELECT query form `whois` table");
        lookup.database_failed = true;
        break;
      case DatabaseOutcome::kNoRecord:
        break;
    }
  }
  FindInFile(file_store_.Find(key), &lookup);
  return lookup;
}

void RecordFinder::FindInFile(FileLookup&& file, LookupResult* lookup) {
  lookup->record = std::move(file.record);
  if (!file.unreadable) return;
  lookup->file_failed = true;
  // Every lookup meets the same file: once a minute says it.
  if (settings_.log_level >= 2 && file_warning_gate_.Pass())
    logger_.Warning("Can't read configuration file " + settings_.config_path + ": " +
                    *file.unreadable);
}

LookupResult RecordFinder::Find(std::string_view key) {
  LookupResult lookup = FindOne(key, true);
  if (lookup.record) return lookup;
  if (const std::optional<std::string> other = OtherForm(key)) {
    // A database that just failed is not asked again: one warning a lookup.
    LookupResult second = FindOne(*other, !lookup.database_failed);
    lookup.record = std::move(second.record);
    lookup.database_failed |= second.database_failed;
    lookup.file_failed |= second.file_failed;
  }
  if (lookup.file_failed) file_failures_.fetch_add(1, std::memory_order_relaxed);
  return lookup;
}

bool RecordFinder::TryFind(std::string_view key, LookupResult* lookup) {
  if (settings_.use_mysql) return false;
  *lookup = LookupResult{};
  FileLookup file;
  if (!file_store_.TryFind(key, &file)) return false;
  FindInFile(std::move(file), lookup);
  // An unreadable file is no better for the other form.
  if (!lookup->record && !lookup->file_failed) {
    if (const std::optional<std::string> other = OtherForm(key)) {
      if (!file_store_.TryFind(*other, &file)) return false;
      FindInFile(std::move(file), lookup);
    }
  }
  if (lookup->file_failed) file_failures_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace vireod
