/*
 * Asks a table for several names at once and flags those it has. Prepare fixes the number of
 * places in the SELECT, so Run binds all of them however few names it gets. It then compares each
 * row it reads with the names.
 */
#include "lookup/known_names_statement.h"

#include <errmsg.h>

#include <algorithm>

#include "lookup/lookup_key.h"

namespace vireod {

template <StatementSlot S>
unsigned int KnownNamesStatement<S>::Prepare(MYSQL* connection) {
  std::string sql = S == StatementSlot::kKnownDomains
                        ? "SELECT domain_name FROM whois WHERE domain_name IN ("
                        : "SELECT ldh_name FROM rdap_host WHERE ldh_name IN (";
  for (size_t i = 0; i < kKnownNamesBatch; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return rows_.Prepare(connection, sql, 1);
}

template <StatementSlot S>
unsigned int KnownNamesStatement<S>::Run(std::span<const std::string> names,
                                         std::vector<bool>* known) {
  known->assign(names.size(), false);
  // Without this return, the padding below would read names[0] of an empty span.
  if (names.empty()) return 0;
  if (names.size() > kKnownNamesBatch) return CR_PARAMS_NOT_BOUND;
  std::vector<TextStatement::Param> params;
  // Unused places repeat the first name.
  for (size_t i = 0; i < kKnownNamesBatch; ++i)
    params.push_back(TextStatement::Text(names[i < names.size() ? i : 0]));
  if (const unsigned int error = rows_.Execute(params)) return error;
  unsigned int error = 0;
  std::string name;
  while (rows_.Next(&error)) {
    if (!rows_.Value(0, &name)) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    // Lower-cased as a lookup's key is compared with it.
    const std::string lower = LowerCaseUtf8(name);
    // No stop at the first match: a name given twice gets both its flags. The names must come
    // lower-cased, since one with capitals never equals the lower-cased row.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == lower) (*known)[i] = true;
  }
  rows_.Free();
  return error;
}

template class KnownNamesStatement<StatementSlot::kKnownDomains>;
template class KnownNamesStatement<StatementSlot::kKnownHosts>;

}  // namespace vireod
