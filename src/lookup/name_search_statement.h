// NameSearchStatement<K>: the SELECT of a search for domains or name
// servers (SearchKind K other than kEntitiesByFn), one indexed statement
// each, in the order of the names with keyset paging (the names after the
// cursor's), LIMIT bound, under a time limit (SET STATEMENT
// max_statement_time). Its rows are (name, handle, status): the name as
// stored, the handle and EPP status when the connection has the table
// that holds them, else NULL.
//
//   kDomainsByName      whois by domain_name LIKE (either IDN form), with rdap_domain
//   kDomainsByNsLdhName rdap_domain_host by ldh_name (either form)
//   kDomainsByNsIp      rdap_host_address by address, then rdap_domain_host
//
// A domain that names a host twice, or two hosts of one address, comes in
// rows side by side (the order is the name's): the caller shows it once.
//   kNameserversByName  rdap_host by ldh_name LIKE (either form)
//   kNameserversByIp    rdap_host_address by address, with rdap_host
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/database_connection.h"
#include "lookup/record_database.h"
#include "lookup/registry_tables.h"
#include "lookup/search.h"
#include "lookup/text_statement.h"

namespace vireod {

constexpr StatementSlot SearchSlot(SearchKind kind) {
  switch (kind) {
    case SearchKind::kDomainsByName:
      return StatementSlot::kDomainsByName;
    case SearchKind::kDomainsByNsLdhName:
      return StatementSlot::kDomainsByNsLdhName;
    case SearchKind::kDomainsByNsIp:
      return StatementSlot::kDomainsByNsIp;
    case SearchKind::kNameserversByName:
      return StatementSlot::kNameserversByName;
    case SearchKind::kNameserversByIp:
      return StatementSlot::kNameserversByIp;
    case SearchKind::kEntitiesByFn:
      return StatementSlot::kEntitiesByFn;
  }
  return StatementSlot::kCount;
}

// Whether the connection has the tables a search of `kind` reads.
bool CanSearch(SearchKind kind, const RegistryTableSet& tables);

// The statement's SQL; its parameters: the key texts (two for the kinds by
// name, one for those by address), the name after which the page starts
// (empty: the first page), the most rows.
std::string NameSearchSql(SearchKind kind, const RegistryTableSet& tables, int statement_seconds);
// How many key texts the statement of `kind` takes.
size_t NameSearchKeys(SearchKind kind);

template <SearchKind K>
class NameSearchStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = SearchSlot(K);

  NameSearchStatement(const RegistryTableSet& tables, int statement_seconds)
      : tables_(tables), seconds_(statement_seconds) {}

  unsigned int Prepare(MYSQL* connection) {
    return rows_.Prepare(connection, NameSearchSql(K, tables_, seconds_), 3);
  }

  // Runs the SELECT: 0, or the library's error; the rows go to *rows in
  // order. `keys` holds NameSearchKeys(K) texts.
  unsigned int Run(std::span<const std::string> keys, std::string_view after, size_t limit,
                   std::vector<SearchRow>* rows) {
    return RunNameSearch(rows_, keys, after, limit, rows);
  }

 private:
  static unsigned int RunNameSearch(TextStatement& statement, std::span<const std::string> keys,
                                    std::string_view after, size_t limit,
                                    std::vector<SearchRow>* rows);

  const RegistryTableSet tables_;
  const int seconds_;
  TextStatement rows_;
};

}  // namespace vireod
