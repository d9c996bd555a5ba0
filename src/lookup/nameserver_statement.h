// NameserverStatement: a name server by its name, from whichever of the
// tables rdap_host (handle, status), rdap_host_address (glue) and
// rdap_domain_host (named by a domain) the connection has: one statement, a
// UNION ALL of a branch per table, each found by its index on ldh_name.
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "lookup/database_connection.h"
#include "lookup/registry.h"
#include "lookup/registry_tables.h"
#include "lookup/text_statement.h"

namespace vireod {

std::string NameserverSql(const RegistryTableSet& tables);

class NameserverStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kNameserver;

  // `tables` must have one of the three (ForHosts).
  explicit NameserverStatement(const RegistryTableSet& tables) : tables_(tables) {}

  unsigned int Prepare(MYSQL* connection);

  // Runs the SELECT for `key`: 0, or the library's error. *found tells
  // whether a table has the host: rows whose ldh_name, lower-cased as a
  // query is, is `key` byte for byte (as for whois). *nameserver then holds
  // the stored name, its forms, handle, status and addresses.
  unsigned int Find(std::string_view key, Nameserver* nameserver, bool* found);

 private:
  const RegistryTableSet tables_;
  size_t branches_ = 0;
  TextStatement rows_;
};

}  // namespace vireod
