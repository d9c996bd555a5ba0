// DomainStatement: the SELECT of table whois by domain_name together with
// the name's rows of the rdap_* tables the connection has
// (RegistryTableSet): one statement, so that a lookup with the tables costs
// one round trip, as one without them does. A UNION ALL of the whois row
// with the domain's row and its registrar's beside it (LEFT JOINs of at
// most one row each), a row per name server and glue address (with the
// host's handle and status), and a row per DS record, each branch found by
// the indexes on the name: a domain's name servers are never multiplied by
// its DS records, and nothing is aggregated in the server (an aggregate
// costs it a temporary table per lookup).
//
// Each row is the whois columns (46), then kRegistryColumns more, then a
// tag naming its branch: a whois row ('w') has its values in the first
// part and the domain's and registrar's (or NULL) in the second, a name
// server or DS row NULL in the first, so no column mixes the collations of
// two tables (the second part is converted to utf8mb4_bin in every branch). Its row mapping is
// ReadWhoisRow's for the whois rows, plus the registry data
// (Record::registry).
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "lookup/database_connection.h"
#include "lookup/record.h"
#include "lookup/registry.h"
#include "lookup/registry_tables.h"
#include "lookup/text_statement.h"

namespace vireod {

// The SQL of the statement for the tables `tables` has; one parameter per
// branch and one more for the domain's row, each the name.
std::string DomainSql(const RegistryTableSet& tables);

class DomainStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kDomain;
  // The columns of a registry row beside the whois columns.
  static constexpr size_t kRegistryColumns = 12;

  // `tables` must have one for domains (ForDomains).
  explicit DomainStatement(const RegistryTableSet& tables) : tables_(tables) {}

  unsigned int Prepare(MYSQL* connection);

  // Runs the SELECT for `key`: 0, or the library's error. *found and
  // *record as ReadWhoisRow says, with Record::registry set: the rows of
  // `key` (byte for byte, as the tables' binary collation compares it) in
  // each table the connection has.
  unsigned int Find(std::string_view key, Record* record, bool* found);

 private:
  const RegistryTableSet tables_;
  size_t branches_ = 0;
  TextStatement rows_;
};

}  // namespace vireod
