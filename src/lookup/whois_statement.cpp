#include "lookup/whois_statement.h"

#include <errmsg.h>

#include <cstring>

#include "lookup/lookup_key.h"

namespace vireod {

unsigned int ReadWhoisRow(TextStatement& rows, std::string_view key, Record* record, bool* found) {
  *found = false;
  // The table's collation may match more than the name asked for (accents
  // ignored, every emoji alike): only a row whose name, lower-cased as a
  // query is, is the key itself is its record.
  unsigned int error = 0;
  std::string name;
  while (rows.Next(&error)) {
    if (!rows.Value(0, &name)) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    if (rows.IsNull(0) || LowerCaseUtf8(name) != key) continue;
    record->source = Record::Source::kDatabase;
    record->registry.reset();
    record->values.assign(kDatabaseFieldCount, std::string());
    for (size_t i = 0; i < kDatabaseFieldCount; ++i) {
      std::string& value = record->values[i];
      if (i == 0) {
        value = std::move(name);
      } else if (!rows.Value(i, &value)) {
        error = CR_UNKNOWN_ERROR;
        break;
      }
      value.resize(strnlen(value.data(), value.size()));  // cut at its first NUL
    }
    if (error != 0) break;
    *found = true;
    return 0;
  }
  rows.Free();
  return error;
}

unsigned int WhoisStatement::Prepare(MYSQL* connection) {
  // Prepared on first use, not at connect: a statement the server rejects
  // (no table whois, say) is a failed SELECT, not a failed connection.
  return rows_.Prepare(connection, SelectWhoisPrefix() + "?", kDatabaseFieldCount);
}

unsigned int WhoisStatement::Find(std::string_view key, Record* record, bool* found) {
  *found = false;
  const TextStatement::Param params[] = {TextStatement::Text(key)};
  if (const unsigned int error = rows_.Execute(params)) return error;
  const unsigned int error = ReadWhoisRow(rows_, key, record, found);
  rows_.Free();
  return error;
}

}  // namespace vireod
