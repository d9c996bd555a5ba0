// KnownNamesStatement<S>: which of a few names the database has: domains
// with a whois row (kKnownDomains), hosts with an rdap_host row
// (kKnownHosts); one indexed SELECT ... IN of kKnownNamesBatch names. A
// search asks it for the configuration file's results, which it leaves out
// when the database has them (the database's record is the one a lookup
// gives, and its results came first).
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <span>
#include <string>
#include <vector>

#include "lookup/database_connection.h"
#include "lookup/text_statement.h"

namespace vireod {

inline constexpr size_t kKnownNamesBatch = 32;

template <StatementSlot S>
class KnownNamesStatement final : public PreparedStatement {
 public:
  static_assert(S == StatementSlot::kKnownDomains || S == StatementSlot::kKnownHosts);
  static constexpr StatementSlot kSlot = S;

  unsigned int Prepare(MYSQL* connection);

  // Of `names` (at most kKnownNamesBatch), those the table has, byte for
  // byte, into *known (known[i] for names[i]): 0, or the library's error.
  unsigned int Run(std::span<const std::string> names, std::vector<bool>* known);

 private:
  TextStatement rows_;
};

}  // namespace vireod
