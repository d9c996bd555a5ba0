// Replacing personal contact fields of a record before it is shown: the
// RedactContacts, RedactedText and RedactEmailText settings. Pure functions;
// thread safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lookup/record.h"

namespace vireod {

struct RedactionPolicy {
  bool enabled = false;
  std::string text = "REDACTED FOR PRIVACY";
  std::string email_text;  // empty: e-mail fields get `text` too
};

// Personal fields: for each contact (registrant, admin, tech) the name,
// gender, street lines, city, postal code, phone and extension, fax and
// extension, e-mail. Organisation, state/province and country are not; nor
// are the domain, the dates and the name servers.
bool IsPersonalField(size_t index);

// With the policy enabled, replaces every non-empty personal field of
// `record` (e-mail fields by email_text when it is set) and returns the
// indices it replaced, ascending. Disabled: changes nothing, returns {}.
std::vector<size_t> Redact(Record& record, const RedactionPolicy& policy);

}  // namespace vireod
