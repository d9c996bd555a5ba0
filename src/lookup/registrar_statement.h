// The statements of table rdap_registrar and their row mapping: a
// registrar by its handle (RegistrarStatement), and registrars by name
// (RegistrarSearchStatement, entities?fn=), each found by an index.
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <vector>

#include "lookup/database_connection.h"
#include "lookup/registry.h"
#include "lookup/text_statement.h"

namespace vireod {

class RegistrarStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kRegistrar;

  unsigned int Prepare(MYSQL* connection);

  // Runs the SELECT for `handle`: 0, or the library's error. *found tells
  // whether *registrar holds the first row whose handle is `handle` byte
  // for byte.
  unsigned int Find(std::string_view handle, Registrar* registrar, bool* found);

 private:
  TextStatement rows_;
};

// SET STATEMENT max_statement_time=... FOR the SELECT of registrars whose
// name is like a pattern, after a (name, handle) cursor, by (name, handle).
std::string RegistrarSearchSql(int statement_seconds);

class RegistrarSearchStatement final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kEntitiesByFn;

  explicit RegistrarSearchStatement(int statement_seconds) : seconds_(statement_seconds) {}

  unsigned int Prepare(MYSQL* connection);

  // Runs the SELECT: names LIKE `like` (a LIKE pattern, '\' its escape
  // character), after (`after_name`, `after_handle`), `rows` of them at
  // most; each row's registrar goes to *registrars in order.
  unsigned int Run(std::string_view like, std::string_view after_name,
                   std::string_view after_handle, size_t rows, std::vector<Registrar>* registrars);

 private:
  const int seconds_;
  TextStatement rows_;
};

}  // namespace vireod
