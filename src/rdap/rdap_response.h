// The JSON bodies of RDAP responses: a domain object built from a record,
// the help response and error responses. Pure functions; thread safe. Every
// string comes out as valid UTF-8 (invalid bytes in stored values become
// U+FFFD), so a response never fails to serialize.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/record.h"

namespace vireod {

// What a response is built with besides the record. The texts are viewed,
// not copied (a disclaimer may be large): the caller keeps them alive.
struct RdapOptions {
  std::string base_url;         // ends with '/', e.g. "https://rdap.example/"; empty: no links
  std::string_view notice;      // terms of use ('\n' separates lines); empty: none
  std::string_view disclaimer;  // a second notice ('\n' separates lines); empty: none
  std::string_view port43;      // host name of the WHOIS service; empty: no port43 member
};

// The domain object for `record` (46 values from the database or 56 from the
// configuration file). `ldh_name` is the A-label (or ASCII) form of the name,
// `unicode_name` its U-label form, empty when the name has no IDN label.
// `redacted` names the record fields redaction took away (Redact()): they
// are left out and listed in a "redacted" member; index 0 is ignored.
std::string DomainResponse(const Record& record, std::string_view ldh_name,
                           std::string_view unicode_name, const RdapOptions& options,
                           const std::vector<size_t>& redacted);

// An error response: errorCode `status`, the title (left out when empty) and
// the description split into lines (left out when empty), with the notices.
std::string ErrorResponse(int status, std::string_view title, std::string_view description,
                          const RdapOptions& options);

// The help response: the queries this server answers, with the notices.
std::string HelpResponse(const RdapOptions& options);

}  // namespace vireod
