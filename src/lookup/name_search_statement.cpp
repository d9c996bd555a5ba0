/*
 * Builds and runs the searches by name or address. CanSearch tells which kinds the connection's
 * tables allow, NameSearchSql writes the SELECT for one kind, and RunNameSearch binds the values
 * and collects the rows. The last two agree on a fixed shape: the key texts first, then the cursor
 * name, then the limit, and three columns back whichever tables there are. Each SELECT is ordered
 * by the column the cursor is compared with, so the last name of one page can start the next.
 */
#include "lookup/name_search_statement.h"

#include <errmsg.h>

namespace vireod {

bool CanSearch(SearchKind kind, const RegistryTableSet& tables) {
  switch (kind) {
    case SearchKind::kDomainsByName:
      return true;  // table whois alone will do
    case SearchKind::kDomainsByNsLdhName:
      return tables.domain_host;
    case SearchKind::kDomainsByNsIp:
      return tables.domain_host && tables.host_address;
    case SearchKind::kNameserversByName:
      return tables.host;
    // Table rdap_host is not required here: its columns are extras, and NameSearchSql selects NULL
    // for them when it is absent.
    case SearchKind::kNameserversByIp:
      return tables.host_address;
    case SearchKind::kEntitiesByFn:
      return tables.registrar;
  }
  return false;
}

size_t NameSearchKeys(SearchKind kind) {
  switch (kind) {
    case SearchKind::kDomainsByName:
    case SearchKind::kDomainsByNsLdhName:
    case SearchKind::kNameserversByName:
      // Must equal the number of key places in NameSearchSql: two LIKE or IN places for these
      // kinds, one for an address.
      return 2;
    default:
      return 1;
  }
}

std::string NameSearchSql(SearchKind kind, const RegistryTableSet& tables, int statement_seconds) {
  std::string sql =
      "SET STATEMENT max_statement_time=" + std::to_string(statement_seconds) + " FOR ";
  // The domain's handle and status, when rdap_domain is there.
  const auto domain_columns = [&tables](std::string_view name) {
    // The NULLs keep the row at three columns, the count that Prepare gives and RunNameSearch
    // reads.
    return tables.domain ? std::string(name) + ", d.handle, d.status"
                         : std::string(name) + ", NULL, NULL";
  };
  const auto domain_join = [&tables](std::string_view name) {
    // A LEFT JOIN keeps the domains that have no rdap_domain row.
    return tables.domain ? " LEFT JOIN rdap_domain d ON d.domain_name = " + std::string(name)
                         : std::string();
  };
  switch (kind) {
    case SearchKind::kDomainsByName:
      // The parentheses matter: AND binds tighter than OR, so without them the cursor would limit
      // only the second pattern, and names matching the first would come back on later pages. The
      // conversion sits on the whois side, which leaves d.domain_name bare for an index.
      sql += "SELECT " + domain_columns("w.domain_name") + " FROM whois w" +
             domain_join("CONVERT(w.domain_name USING utf8mb4) COLLATE utf8mb4_bin") +
             " WHERE (w.domain_name LIKE ? OR w.domain_name LIKE ?) AND w.domain_name > ? "
             "ORDER BY w.domain_name LIMIT ?";
      break;
    case SearchKind::kDomainsByNsLdhName:
      sql += "SELECT " + domain_columns("dh.domain_name") + " FROM rdap_domain_host dh" +
             domain_join("dh.domain_name") +
             " WHERE dh.ldh_name IN (?, ?) AND dh.domain_name > ? ORDER BY dh.domain_name "
             "LIMIT ?";
      break;
    case SearchKind::kDomainsByNsIp:
      // LIMIT counts rows, not names: a domain with two hosts at the address uses up two of them.
      sql += "SELECT " + domain_columns("dh.domain_name") +
             " FROM rdap_host_address a JOIN rdap_domain_host dh ON dh.ldh_name = a.ldh_name" +
             domain_join("dh.domain_name") +
             " WHERE a.address = ? AND dh.domain_name > ? ORDER BY dh.domain_name LIMIT ?";
      break;
    case SearchKind::kNameserversByName:
      sql +=
          "SELECT h.ldh_name, h.handle, h.status FROM rdap_host h WHERE (h.ldh_name LIKE ? OR "
          "h.ldh_name LIKE ?) AND h.ldh_name > ? ORDER BY h.ldh_name LIMIT ?";
      break;
    case SearchKind::kNameserversByIp:
      sql += tables.host ? "SELECT a.ldh_name, h.handle, h.status FROM rdap_host_address a LEFT "
                           "JOIN rdap_host h ON h.ldh_name = a.ldh_name"
                         : "SELECT a.ldh_name, NULL, NULL FROM rdap_host_address a";
      sql += " WHERE a.address = ? AND a.ldh_name > ? ORDER BY a.ldh_name LIMIT ?";
      break;
    case SearchKind::kEntitiesByFn:
      break;  // RegistrarSearchStatement's
  }
  return sql;
}

template <SearchKind K>
unsigned int NameSearchStatement<K>::RunNameSearch(TextStatement& statement,
                                                   std::span<const std::string> keys,
                                                   std::string_view after, size_t limit,
                                                   std::vector<SearchRow>* rows) {
  // Cleared first, so a failed Execute leaves no rows; an error while reading leaves those read
  // before it.
  rows->clear();
  std::vector<TextStatement::Param> params;
  for (const std::string& key : keys) params.push_back(TextStatement::Text(key));
  params.push_back(TextStatement::Text(after));
  params.push_back(TextStatement::Number(static_cast<long long>(limit)));
  if (const unsigned int error = statement.Execute(params)) return error;
  unsigned int error = 0;
  while (statement.Next(&error)) {
    SearchRow row;
    if (!statement.Value(0, &row.name) || !statement.Value(1, &row.handle) ||
        !statement.Value(2, &row.status)) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    rows->push_back(std::move(row));
  }
  statement.Free();
  return error;
}

template class NameSearchStatement<SearchKind::kDomainsByName>;
template class NameSearchStatement<SearchKind::kDomainsByNsLdhName>;
template class NameSearchStatement<SearchKind::kDomainsByNsIp>;
template class NameSearchStatement<SearchKind::kNameserversByName>;
template class NameSearchStatement<SearchKind::kNameserversByIp>;

}  // namespace vireod
