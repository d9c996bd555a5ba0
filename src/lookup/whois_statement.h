// WhoisStatement: the SELECT of table whois by domain_name, prepared on one
// connection (the key is a bound parameter, so no key can change what the
// statement does), and the mapping of a row to a record, which
// DomainStatement shares.
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "lookup/database_connection.h"
#include "lookup/record.h"
#include "lookup/text_statement.h"

namespace vireod {

// Reads the result of `rows`, a statement run for `key` whose first 46
// columns are those of kWhoisFields in order: 0, or the library's error.
// *found tells whether *record holds the record of `key`: the first row
// whose domain_name, lower-cased as a query is (LowerCaseUtf8), is `key`
// byte for byte; rows that the table's collation matched otherwise are not
// the record. Its 46 values, NULL as empty text and every value cut at its
// first NUL byte. When found, `rows` stays on that row, for the caller to
// read its further columns and Free.
unsigned int ReadWhoisRow(TextStatement& rows, std::string_view key, Record* record, bool* found);

class WhoisStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kWhois;

  // Prepares the SELECT on `connection`: 0, or the library's error (a table
  // with too few columns is one too).
  unsigned int Prepare(MYSQL* connection);

  // Runs the SELECT for `key`: 0, or the library's error; *found and
  // *record as ReadWhoisRow says.
  unsigned int Find(std::string_view key, Record* record, bool* found);

 private:
  TextStatement rows_;
};

}  // namespace vireod
