#include "lookup/text_statement.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace vireod {
namespace {

// A row that cannot be read is a failed statement, never a lost
// connection: the whole result is on this side by then.
constexpr unsigned int kRowUnreadable = CR_UNKNOWN_ERROR;

}  // namespace

TextStatement::~TextStatement() {
  if (statement_ != nullptr) mysql_stmt_close(statement_);
}

unsigned int TextStatement::Prepare(MYSQL* connection, std::string_view sql, size_t min_columns) {
  MYSQL_STMT* s = mysql_stmt_init(connection);
  if (s == nullptr) return CR_OUT_OF_MEMORY;
  const auto fail = [s](unsigned int error) {
    mysql_stmt_close(s);
    return error;
  };
  if (mysql_stmt_prepare(s, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return fail(mysql_stmt_errno(s));
  const size_t columns = mysql_stmt_field_count(s);
  if (columns < min_columns || columns == 0)
    return fail(ER_WRONG_FIELD_WITH_GROUP);  // any statement error will do: too few columns
  const size_t params = mysql_stmt_param_count(s);
  param_binds_.assign(params, MYSQL_BIND{});
  param_texts_.assign(params, std::string());
  param_numbers_.assign(params, 0);
  param_lengths_.assign(params, 0);
  result_binds_.assign(columns, MYSQL_BIND{});
  values_.assign(columns * kValueBuffer, '\0');
  lengths_.assign(columns, 0);
  nulls_.assign(columns, 0);
  truncated_.assign(columns, 0);
  for (size_t i = 0; i < columns; ++i) {
    MYSQL_BIND& bind = result_binds_[i];
    // The library turns every type into the text the server would send for
    // it in a plain query.
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = &values_[i * kValueBuffer];
    bind.buffer_length = kValueBuffer;
    bind.length = &lengths_[i];
    bind.is_null = &nulls_[i];
    bind.error = &truncated_[i];
  }
  if (mysql_stmt_bind_result(s, result_binds_.data()) != 0) return fail(mysql_stmt_errno(s));
  statement_ = s;
  return 0;
}

unsigned int TextStatement::Execute(std::span<const Param> params) {
  Free();
  if (params.size() != param_binds_.size()) return CR_PARAMS_NOT_BOUND;
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = param_binds_[i];
    bind = MYSQL_BIND{};
    if (params[i].is_number) {
      param_numbers_[i] = params[i].number;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &param_numbers_[i];
    } else {
      param_texts_[i].assign(params[i].text);
      param_lengths_[i] = static_cast<unsigned long>(param_texts_[i].size());
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = param_texts_[i].data();
      bind.buffer_length = param_lengths_[i];
      bind.length = &param_lengths_[i];
    }
  }
  MYSQL_STMT* s = statement_;
  if ((!param_binds_.empty() && mysql_stmt_bind_param(s, param_binds_.data()) != 0) ||
      mysql_stmt_execute(s) != 0 || mysql_stmt_store_result(s) != 0)
    return mysql_stmt_errno(s);
  has_result_ = true;
  return 0;
}

bool TextStatement::Next(unsigned int* error) {
  if (!has_result_) return false;
  const int fetched = mysql_stmt_fetch(statement_);
  if (fetched == 0 || fetched == MYSQL_DATA_TRUNCATED) return true;
  if (fetched != MYSQL_NO_DATA) *error = kRowUnreadable;
  Free();
  return false;
}

bool TextStatement::Value(size_t column, std::string* value) {
  value->clear();
  if (nulls_[column]) return true;  // NULL is empty text
  if (lengths_[column] <= kValueBuffer) {
    value->assign(&values_[column * kValueBuffer], lengths_[column]);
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

void TextStatement::Free() {
  if (has_result_) mysql_stmt_free_result(statement_);
  has_result_ = false;
}

}  // namespace vireod
