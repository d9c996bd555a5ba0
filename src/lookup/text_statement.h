// TextStatement: a statement prepared on one connection whose parameters
// are text or whole numbers (bound, so no value can change what the
// statement does) and whose columns are fetched as text: the text the
// server would send for each in a plain query. The statements of the
// lookups are built on it, each with its own SQL and row mapping.
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vireod {

class TextStatement {
 public:
  // A parameter: text, or (for LIMIT) a whole number.
  struct Param {
    std::string_view text;
    long long number = 0;
    bool is_number = false;
  };
  static Param Text(std::string_view text) { return Param{text, 0, false}; }
  static Param Number(long long number) { return Param{{}, number, true}; }

  TextStatement() = default;
  ~TextStatement();
  TextStatement(const TextStatement&) = delete;
  TextStatement& operator=(const TextStatement&) = delete;

  // Prepares `sql` on `connection`: 0, or the library's error (fewer than
  // `min_columns` columns is one too).
  unsigned int Prepare(MYSQL* connection, std::string_view sql, size_t min_columns);
  bool prepared() const { return statement_ != nullptr; }

  // Binds `params`, one for each '?' of the statement, runs it and stores
  // its whole result on this side: 0, or the library's error.
  unsigned int Execute(std::span<const Param> params);
  // The next row of the result: true; false at its end, or with *error set
  // when a row cannot be read (the result is then given up).
  bool Next(unsigned int* error);
  // The value of `column` in the current row: NULL as empty text; false
  // when the library cannot give it.
  bool Value(size_t column, std::string* value);
  bool IsNull(size_t column) const { return nulls_[column] != 0; }
  // Frees the stored result; Execute does it for the one before.
  void Free();

 private:
  // Values up to this size are fetched with the row; longer ones are
  // fetched again, whole, by column.
  static constexpr unsigned long kValueBuffer = 256;

  MYSQL_STMT* statement_ = nullptr;
  bool has_result_ = false;
  // Bound to the statement: the parameters, and a buffer per column.
  std::vector<MYSQL_BIND> param_binds_;
  std::vector<std::string> param_texts_;
  std::vector<long long> param_numbers_;
  std::vector<unsigned long> param_lengths_;
  std::vector<MYSQL_BIND> result_binds_;
  std::vector<char> values_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> truncated_;
};

}  // namespace vireod
