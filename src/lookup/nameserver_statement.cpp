/*
 * Looks a host up in up to three tables with one statement and merges the rows into a Nameserver.
 * NameserverSql gives each row a tag for its table, and Find goes by the tag to tell a handle and
 * status from an address. Prepare must run before Find, as it also counts how often the key is
 * bound.
 */
#include "lookup/nameserver_statement.h"

#include <errmsg.h>

#include <algorithm>
#include <vector>

#include "lookup/lookup_key.h"

namespace vireod {

std::string NameserverSql(const RegistryTableSet& tables) {
  std::vector<std::string> branches;
  if (tables.host)
    branches.push_back("SELECT 'h', ldh_name, handle, status FROM rdap_host WHERE ldh_name = ?");
  if (tables.host_address)
    branches.push_back(
        "SELECT 'a', ldh_name, address, NULL FROM rdap_host_address WHERE ldh_name = ?");
  // The parentheses tie LIMIT 1 to this branch; without them it would cut the whole union to one
  // row.
  if (tables.domain_host)
    branches.push_back(
        "(SELECT 'd', ldh_name, NULL, NULL FROM rdap_domain_host WHERE ldh_name = ? LIMIT 1)");
  std::string sql;
  for (const std::string& branch : branches) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += branch;
  }
  return sql;
}

unsigned int NameserverStatement::Prepare(MYSQL* connection) {
  // One place per branch: with rdap_host and rdap_domain_host alone, Find binds the key twice. The
  // conditions must match those in NameserverSql.
  branches_ =
      (tables_.host ? 1 : 0) + (tables_.host_address ? 1 : 0) + (tables_.domain_host ? 1 : 0);
  return rows_.Prepare(connection, NameserverSql(tables_), 4);
}

unsigned int NameserverStatement::Find(std::string_view key, Nameserver* nameserver, bool* found) {
  *found = false;
  const std::vector<TextStatement::Param> params(branches_, TextStatement::Text(key));
  if (const unsigned int error = rows_.Execute(params)) return error;
  *nameserver = Nameserver{};
  unsigned int error = 0;
  std::string tag, name, value, status;
  bool handled = false;
  while (rows_.Next(&error)) {
    if (!rows_.Value(0, &tag) || !rows_.Value(1, &name) || !rows_.Value(2, &value) ||
        !rows_.Value(3, &status)) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    // As for whois: a row the collation matched for another name is not
    // this host's.
    if (rows_.IsNull(1) || LowerCaseUtf8(name) != key) continue;
    if (!*found) nameserver->stored = name;
    *found = true;
    if (tag == "h" && !handled) {
      handled = true;
      nameserver->handle = value;
      nameserver->status = SplitStatus(status);
    } else if (tag == "a" && !value.empty() &&
               std::find(nameserver->addresses.begin(), nameserver->addresses.end(), value) ==
                   nameserver->addresses.end()) {
      nameserver->addresses.push_back(value);
    }
  }
  rows_.Free();
  // A failure partway must not pass as a host with some of its addresses missing.
  if (error != 0) {
    *found = false;
    return error;
  }
  if (*found) {
    if (std::optional<DomainForms> forms = DomainFormsOf(nameserver->stored))
      nameserver->name = std::move(*forms);
    // UNION ALL promises no row order, so sorting gives the same list each time.
    std::sort(nameserver->addresses.begin(), nameserver->addresses.end());
  }
  return 0;
}

}  // namespace vireod
