#include "lookup/database_store.h"

#include <cstring>
#include <memory>
#include <string>

namespace vireod {
namespace {

struct ResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// The library waits without limit by default. A server that accepts but
// never answers (stopped, hung, or a port connected to itself) would keep
// MySQLConnectionLock held for ever, and with it every lookup and the stop.
constexpr unsigned int kDatabaseTimeoutSeconds = 5;

}  // namespace

MYSQL* ConnectWhoisDatabase(MYSQL* handle, const TMySQLLogin& login) {
  if (handle == nullptr) return nullptr;
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &kDatabaseTimeoutSeconds);
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &kDatabaseTimeoutSeconds);
  mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &kDatabaseTimeoutSeconds);
  // Empty settings go as empty strings, never as null pointers.
  MYSQL* connected = mysql_real_connect(handle, login.Host.c_str(), login.User.c_str(),
                                        login.Password.c_str(), login.Database.c_str(), 0, nullptr, 0);
  if (connected != nullptr) mysql_set_character_set(connected, "utf8");
  return connected;
}

TDatabaseOutcome FindWhoisRow(MYSQL** connection, const TMySQLLogin& login,
                              std::string_view key, Record* record) {
  if (*connection == nullptr) return TDatabaseOutcome::kConnectFailed;
  if (mysql_ping(*connection) != 0) {
    MYSQL* reconnected = ConnectWhoisDatabase(*connection, login);
    if (reconnected == nullptr) return TDatabaseOutcome::kConnectFailed;
    *connection = reconnected;
  }

  // The key only ever enters the statement as an escaped string literal.
  const std::string& prefix = SelectWhoisPrefix();
  std::string sql;
  sql.resize(prefix.size() + 2 * key.size() + 12);
  std::memcpy(sql.data(), prefix.data(), prefix.size());
  size_t at = prefix.size();
  sql[at++] = '\'';
  at += mysql_real_escape_string(*connection, sql.data() + at, key.data(),
                                 static_cast<unsigned long>(key.size()));
  sql.resize(at);
  sql += "' LIMIT 1";

  if (mysql_real_query(*connection, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return TDatabaseOutcome::kQueryFailed;
  ResultPtr result(mysql_store_result(*connection));
  if (!result || mysql_num_fields(result.get()) < kDatabaseFieldCount)
    return TDatabaseOutcome::kNoRecord;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr) return TDatabaseOutcome::kNoRecord;
  const unsigned long* lengths = mysql_fetch_lengths(result.get());

  record->source = Record::Source::kDatabase;
  record->values.clear();
  record->values.reserve(kDatabaseFieldCount);
  for (size_t i = 0; i < kDatabaseFieldCount; ++i) {
    if (row[i] == nullptr) {
      record->values.emplace_back();
    } else {
      record->values.emplace_back(row[i], strnlen(row[i], lengths[i]));
    }
  }
  return TDatabaseOutcome::kFound;
}

}  // namespace vireod
