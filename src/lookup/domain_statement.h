// DomainStatement: the SELECT of table whois by domain_name with one more
// column, a JSON document of the row's registry data from the rdap_*
// tables the connection has (RegistryTableSet), each found by its index on
// the row's own domain_name. One statement, not one per table: a lookup
// with the tables costs one round trip, as one without them does, and
// aggregating in the server never multiplies a domain's name servers by
// its DS records. Its row mapping is ReadWhoisRow's plus the registry data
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

// The SQL of the statement for the tables `tables` has.
std::string DomainSql(const RegistryTableSet& tables);

// The registry data in the JSON document DomainSql's last column gives;
// false when it is not such a document.
bool ParseRegistryJson(std::string_view json, const RegistryTableSet& tables,
                       RegistryDomain* registry);

class DomainStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kDomain;

  explicit DomainStatement(const RegistryTableSet& tables) : tables_(tables) {}

  unsigned int Prepare(MYSQL* connection);

  // Runs the SELECT for `key`: 0, or the library's error (a registry
  // document that cannot be read is one too). *found and *record as
  // ReadWhoisRow says, with Record::registry set.
  unsigned int Find(std::string_view key, Record* record, bool* found);

 private:
  const RegistryTableSet tables_;
  TextStatement rows_;
};

}  // namespace vireod
