// RegistryTables: which of the optional rdap_* tables (db/rdap.sql) a
// connection's user can read in its database, asked once per connection
// (information_schema lists only the tables the user has a privilege on).
// A table added later is seen from the next connection on.
//
// Not thread safe: used with its connection, by one lookup at a time.
#pragma once

#include <mysql.h>

#include <string>

#include "lookup/database_connection.h"

namespace vireod {

// The tables found, each on its own.
struct RegistryTableSet {
  bool domain = false;        // rdap_domain
  bool host = false;          // rdap_host
  bool host_address = false;  // rdap_host_address
  bool domain_host = false;   // rdap_domain_host
  bool registrar = false;     // rdap_registrar
  bool ds = false;            // rdap_ds

  // Whether a domain lookup has something to ask them.
  bool ForDomains() const { return domain || domain_host || ds; }
  // Whether a name server lookup has.
  bool ForHosts() const { return host || host_address || domain_host; }
  // "rdap_domain, rdap_host", or "none".
  std::string Names() const;
};

class RegistryTables final : public PreparedStatement {
 public:
  static constexpr StatementSlot kSlot = StatementSlot::kRegistryTables;

  // Asks the server which tables there are: 0, or the library's error.
  unsigned int Prepare(MYSQL* connection);

  const RegistryTableSet& found() const { return found_; }
  // True once: the first time after the tables were found, for the log.
  bool FirstLook() {
    const bool first = !reported_;
    reported_ = true;
    return first;
  }

 private:
  RegistryTableSet found_;
  bool reported_ = false;
};

}  // namespace vireod
