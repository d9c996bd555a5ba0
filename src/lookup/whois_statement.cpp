#include "lookup/whois_statement.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <cstring>

#include "lookup/lookup_key.h"

namespace vireod {
namespace {

// A row that cannot be read is a failed SELECT, never a lost connection:
// the whole result is on this side by then.
constexpr unsigned int kRowUnreadable = CR_UNKNOWN_ERROR;

}  // namespace

WhoisStatement::~WhoisStatement() {
  if (statement_ != nullptr) mysql_stmt_close(statement_);
}

unsigned int WhoisStatement::Prepare(MYSQL* connection) {
  // Prepared on first use, not at connect: a statement the server rejects
  // (no table whois, say) is a failed SELECT, not a failed connection.
  const std::string sql = SelectWhoisPrefix() + "?";
  MYSQL_STMT* s = mysql_stmt_init(connection);
  if (s == nullptr) return CR_OUT_OF_MEMORY;
  if (mysql_stmt_prepare(s, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    const unsigned int error = mysql_stmt_errno(s);
    mysql_stmt_close(s);
    return error;
  }
  if (mysql_stmt_field_count(s) < kDatabaseFieldCount) {
    mysql_stmt_close(s);
    return ER_WRONG_FIELD_WITH_GROUP;  // any statement error will do: too few columns
  }
  key_bind_ = MYSQL_BIND{};
  key_bind_.buffer_type = MYSQL_TYPE_STRING;
  key_bind_.length = &key_length_;
  for (size_t i = 0; i < kDatabaseFieldCount; ++i) {
    MYSQL_BIND& bind = result_binds_[i];
    bind = MYSQL_BIND{};
    // The library turns every type into the text the server would send for
    // it in a plain query.
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = values_[i];
    bind.buffer_length = kValueBuffer;
    bind.length = &lengths_[i];
    bind.is_null = &nulls_[i];
    bind.error = &truncated_[i];
  }
  if (mysql_stmt_bind_result(s, result_binds_) != 0) {
    const unsigned int error = mysql_stmt_errno(s);
    mysql_stmt_close(s);
    return error;
  }
  statement_ = s;
  return 0;
}

unsigned int WhoisStatement::Find(std::string_view key, Record* record, bool* found) {
  *found = false;
  key_.assign(key);
  key_bind_.buffer = key_.data();
  key_bind_.buffer_length = static_cast<unsigned long>(key_.size());
  key_length_ = static_cast<unsigned long>(key_.size());
  MYSQL_STMT* s = statement_;
  if (mysql_stmt_bind_param(s, &key_bind_) != 0 || mysql_stmt_execute(s) != 0 ||
      mysql_stmt_store_result(s) != 0)
    return mysql_stmt_errno(s);

  // The table's collation may match more than the name asked for (accents
  // ignored, every emoji alike): only a row whose name, lower-cased as a
  // query is, is the key itself is its record.
  unsigned int error = 0;
  std::string name;
  for (;;) {
    const int fetched = mysql_stmt_fetch(s);
    if (fetched == MYSQL_NO_DATA) break;
    if ((fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) || !FetchValue(0, &name)) {
      error = kRowUnreadable;
      break;
    }
    if (nulls_[0] || LowerCaseUtf8(name) != key) continue;
    record->source = Record::Source::kDatabase;
    record->values.assign(kDatabaseFieldCount, std::string());
    *found = true;
    for (size_t i = 0; i < kDatabaseFieldCount; ++i) {
      std::string& value = record->values[i];
      if (i == 0) {
        value = std::move(name);
      } else if (!FetchValue(i, &value)) {
        error = kRowUnreadable;
        break;
      }
      value.resize(strnlen(value.data(), value.size()));  // cut at its first NUL
    }
    break;
  }
  mysql_stmt_free_result(s);
  if (error != 0) *found = false;
  return error;
}

bool WhoisStatement::FetchValue(size_t column, std::string* value) {
  value->clear();
  if (nulls_[column]) return true;  // NULL is empty text
  if (lengths_[column] <= kValueBuffer) {
    value->assign(values_[column], lengths_[column]);
    return true;
  }
  // Longer than the row buffer: fetched again, whole.
  value->resize(lengths_[column]);
  MYSQL_BIND whole{};
  unsigned long length = 0;
  whole.buffer_type = MYSQL_TYPE_STRING;
  whole.buffer = value->data();
  whole.buffer_length = lengths_[column];
  whole.length = &length;
  return mysql_stmt_fetch_column(statement_, &whole, static_cast<unsigned int>(column), 0) == 0;
}

}  // namespace vireod
