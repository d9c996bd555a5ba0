// What a lookup found: the record, or why there is none.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lookup/record.h"
#include "lookup/registry.h"

namespace vireod {

struct LookupResult {
  // Shared and never changed once found: the file store hands out the
  // record it keeps for a key without copying it. Redaction replaces it by
  // a redacted copy.
  std::shared_ptr<const Record> record;
  // The database could not be asked (down, or the statement failed): a key
  // without a record may still have one there.
  bool database_failed = false;
  // The configuration file exists but could not be read: the same.
  bool file_failed = false;
  // The fields of the record that privacy took away (RedactContacts).
  std::vector<size_t> redacted;
  // The database server that answered the lookup, with its record or with
  // no row, as MySQLDB names it; empty when the database gave no answer
  // (not in use, or failed). For the access log.
  std::string database;
  // The record is the database's, given by the record cache without asking
  // the database.
  bool cached = false;

  // No record, and a store that could not say: SERVICE UNAVAILABLE, never
  // NOT FOUND, which would call a registered domain free.
  bool Unavailable() const { return !record && (database_failed || file_failed); }
};

// What a name server lookup found: the host from the database's tables
// (rdap_host, rdap_host_address, rdap_domain_host), or else as a name
// server of a configuration-file record (its name alone), or why there is
// none.
struct NameserverLookup {
  std::shared_ptr<const Nameserver> nameserver;  // never changed once found
  Record::Source source = Record::Source::kDatabase;
  bool database_failed = false;
  bool file_failed = false;
  // As LookupResult's: the server that answered, and whether the record
  // cache gave the answer, for the access log.
  std::string database;
  bool cached = false;

  // No name server, and a store that could not say: 503, never 404.
  bool Unavailable() const { return !nameserver && (database_failed || file_failed); }
};

// What an entity lookup found: a registrar of table rdap_registrar by its
// handle (contacts have no handles), or why there is none.
struct EntityLookup {
  std::shared_ptr<const Registrar> registrar;  // never changed once found
  bool database_failed = false;
  // As LookupResult's.
  std::string database;
  bool cached = false;

  bool Unavailable() const { return !registrar && database_failed; }
};

}  // namespace vireod
