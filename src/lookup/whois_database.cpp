#include "lookup/whois_database.h"

#include <cstring>
#include <memory>

namespace vireod {
namespace {

struct ResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// The library waits without limit by default. A server that accepts but
// never answers (stopped, hung, or a port connected to itself) would hold
// the connection's lock for ever, and with it every lookup and the stop.
constexpr unsigned int kDatabaseTimeoutSeconds = 5;

}  // namespace

WhoisDatabase::WhoisDatabase(DatabaseLogin login) : login_(std::move(login)) {}

WhoisDatabase::~WhoisDatabase() {
  MutexLock lock(mutex_);
  if (handle_ != nullptr) mysql_close(handle_);
}

bool WhoisDatabase::ConnectHandle() {
  mysql_options(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &kDatabaseTimeoutSeconds);
  mysql_options(handle_, MYSQL_OPT_READ_TIMEOUT, &kDatabaseTimeoutSeconds);
  mysql_options(handle_, MYSQL_OPT_WRITE_TIMEOUT, &kDatabaseTimeoutSeconds);
  // Empty settings go as empty strings, never as null pointers.
  if (mysql_real_connect(handle_, login_.host.c_str(), login_.user.c_str(), login_.password.c_str(),
                         login_.database.c_str(), 0, nullptr, 0) == nullptr)
    return false;
  mysql_set_character_set(handle_, "utf8");
  return true;
}

bool WhoisDatabase::Connect() {
  MutexLock lock(mutex_);
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return false;
  std::swap(handle_, handle);
  if (handle != nullptr) mysql_close(handle);
  if (ConnectHandle()) return true;
  mysql_close(handle_);
  handle_ = nullptr;
  return false;
}

DatabaseOutcome WhoisDatabase::Find(std::string_view key, Record* record) {
  MutexLock lock(mutex_);
  if (handle_ == nullptr) return DatabaseOutcome::kConnectFailed;
  if (mysql_ping(handle_) != 0 && !ConnectHandle()) return DatabaseOutcome::kConnectFailed;

  // The key only ever enters the statement as an escaped string literal.
  const std::string& prefix = SelectWhoisPrefix();
  std::string sql;
  sql.resize(prefix.size() + 2 * key.size() + 12);
  std::memcpy(sql.data(), prefix.data(), prefix.size());
  size_t at = prefix.size();
  sql[at++] = '\'';
  at += mysql_real_escape_string(handle_, sql.data() + at, key.data(),
                                 static_cast<unsigned long>(key.size()));
  sql.resize(at);
  sql += "' LIMIT 1";

  if (mysql_real_query(handle_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return DatabaseOutcome::kQueryFailed;
  const ResultPtr result(mysql_store_result(handle_));
  if (!result || mysql_num_fields(result.get()) < kDatabaseFieldCount)
    return DatabaseOutcome::kNoRecord;
  const MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr) return DatabaseOutcome::kNoRecord;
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
  return DatabaseOutcome::kFound;
}

}  // namespace vireod
