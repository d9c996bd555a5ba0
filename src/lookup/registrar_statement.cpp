#include "lookup/registrar_statement.h"

#include <errmsg.h>

namespace vireod {
namespace {

constexpr std::string_view kColumns =
    "handle, name, iana_id, url, rdap_url, whois_server, abuse_email, abuse_phone";
constexpr size_t kColumnCount = 8;

// The current row of `rows` as a registrar; false when it cannot be read.
bool ReadRegistrar(TextStatement& rows, Registrar* registrar) {
  std::string* const values[kColumnCount] = {&registrar->handle,      &registrar->name,
                                             &registrar->iana_id,     &registrar->url,
                                             &registrar->rdap_url,    &registrar->whois_server,
                                             &registrar->abuse_email, &registrar->abuse_phone};
  for (size_t i = 0; i < kColumnCount; ++i)
    if (!rows.Value(i, values[i])) return false;
  return true;
}

}  // namespace

unsigned int RegistrarStatement::Prepare(MYSQL* connection) {
  return rows_.Prepare(connection,
                       "SELECT " + std::string(kColumns) + " FROM rdap_registrar WHERE handle = ?",
                       kColumnCount);
}

unsigned int RegistrarStatement::Find(std::string_view handle, Registrar* registrar, bool* found) {
  *found = false;
  const TextStatement::Param params[] = {TextStatement::Text(handle)};
  if (const unsigned int error = rows_.Execute(params)) return error;
  unsigned int error = 0;
  Registrar row;
  while (rows_.Next(&error)) {
    if (!ReadRegistrar(rows_, &row)) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    // Handles are compared byte for byte, whatever the column's collation.
    if (row.handle != handle) continue;
    *registrar = std::move(row);
    *found = true;
    break;
  }
  rows_.Free();
  if (error != 0) *found = false;
  return error;
}

std::string RegistrarSearchSql(int statement_seconds) {
  return "SET STATEMENT max_statement_time=" + std::to_string(statement_seconds) + " FOR SELECT " +
         std::string(kColumns) +
         " FROM rdap_registrar WHERE name LIKE ? AND (name > ? OR (name = ? AND handle > ?)) "
         "ORDER BY name, handle LIMIT ?";
}

unsigned int RegistrarSearchStatement::Prepare(MYSQL* connection) {
  return rows_.Prepare(connection, RegistrarSearchSql(seconds_), kColumnCount);
}

unsigned int RegistrarSearchStatement::Run(std::string_view like, std::string_view after_name,
                                           std::string_view after_handle, size_t rows,
                                           std::vector<Registrar>* registrars) {
  registrars->clear();
  const TextStatement::Param params[] = {
      TextStatement::Text(like), TextStatement::Text(after_name), TextStatement::Text(after_name),
      TextStatement::Text(after_handle), TextStatement::Number(static_cast<long long>(rows))};
  if (const unsigned int error = rows_.Execute(params)) return error;
  unsigned int error = 0;
  while (rows_.Next(&error)) {
    Registrar registrar;
    if (!ReadRegistrar(rows_, &registrar)) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    registrars->push_back(std::move(registrar));
  }
  rows_.Free();
  return error;
}

}  // namespace vireod
