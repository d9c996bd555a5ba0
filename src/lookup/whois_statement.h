// WhoisStatement: the SELECT of table whois by domain_name, prepared on one
// connection (the key is a bound parameter, so no key can change what the
// statement does), with its binds, and the mapping of a row to a record.
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "lookup/database_connection.h"
#include "lookup/record.h"

namespace vireod {

class WhoisStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kWhois;

  WhoisStatement() = default;
  ~WhoisStatement() override;
  WhoisStatement(const WhoisStatement&) = delete;
  WhoisStatement& operator=(const WhoisStatement&) = delete;

  // Prepares the SELECT on `connection`: 0, or the library's error (a table
  // with too few columns is one too).
  unsigned int Prepare(MYSQL* connection);

  // Runs the SELECT for `key`: 0, or the library's error. *found tells
  // whether *record holds the record of `key`: the first row whose
  // domain_name, lower-cased as a query is (LowerCaseUtf8), is `key` byte
  // for byte; rows that the table's collation matched otherwise are not
  // the record. Its 46 values, NULL as empty text and every value cut at
  // its first NUL byte.
  unsigned int Find(std::string_view key, Record* record, bool* found);

 private:
  // Values up to this size are fetched with the row; longer ones are
  // fetched again, whole, by column.
  static constexpr unsigned long kValueBuffer = 256;

  // The value of `column` in the row just fetched; false when the library
  // cannot give it.
  bool FetchValue(size_t column, std::string* value);

  MYSQL_STMT* statement_ = nullptr;
  // Bound to the statement: the key, and a buffer per column.
  MYSQL_BIND key_bind_{};
  std::string key_;
  unsigned long key_length_ = 0;
  MYSQL_BIND result_binds_[kDatabaseFieldCount]{};
  char values_[kDatabaseFieldCount][kValueBuffer];
  unsigned long lengths_[kDatabaseFieldCount]{};
  my_bool nulls_[kDatabaseFieldCount]{};
  my_bool truncated_[kDatabaseFieldCount]{};
};

}  // namespace vireod
