// A registration record and the table of its fields.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/registry.h"

namespace vireod {

struct WhoisField {
  std::string_view label;       // reply label, including ": "
  std::string_view column;      // column of table whois; empty for name servers
  std::string_view config_key;  // key in a configuration-file section; empty for field 1
};

constexpr size_t kDatabaseFieldCount = 46;
constexpr size_t kConfigFileFieldCount = 56;

// The keys of a configuration-file record beyond the 56 fields: its
// registry handle (ROID) and EPP status values (separated by blanks), which
// RDAP shows (RegistryDomain) and WHOIS does not.
inline constexpr std::string_view kHandleKey = "Handle";
inline constexpr std::string_view kStatusKey = "Status";

// The 56 fields in reply order: domain, dates, registrant (5-18), admin
// (19-32), tech (33-46), ten name servers (47-56, file records only).
extern const std::array<WhoisField, kConfigFileFieldCount> kWhoisFields;

struct Record {
  enum class Source { kDatabase, kConfigFile };
  Source source = Source::kDatabase;
  // 46 values from the database, 56 from the configuration file.
  std::vector<std::string> values;
  // The registry's data beyond these (registry.h); null when the store has
  // none. Shared and never changed once found.
  std::shared_ptr<const RegistryDomain> registry;
  // How recent the store's data is, for RDAP's "last update of RDAP
  // database" event: for a database row, when the database was asked (less
  // the server's replication lag, where the database knows it); for a file
  // record, when the configuration file's copy in use was last changed. The
  // epoch: not known. Not part of the record's content: no reply text and no
  // cache key holds it.
  std::chrono::system_clock::time_point data_as_of{};
};

// "SELECT domain_name,created,...,temail FROM whois WHERE domain_name=" - the
// caller appends the quoted, escaped key.
const std::string& SelectWhoisPrefix();

}  // namespace vireod
