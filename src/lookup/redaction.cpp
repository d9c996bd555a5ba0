#include "lookup/redaction.h"

#include "lookup/record_layout.h"

namespace vireod {

bool IsPersonalField(size_t index) {
  if (!IsContactField(index)) return false;
  switch (ContactFieldOf(index)) {
    case ContactField::kOrganisation:
    case ContactField::kState:
    case ContactField::kCountry:
      return false;
    default:
      return true;
  }
}

std::vector<size_t> Redact(Record& record, const RedactionPolicy& policy) {
  std::vector<size_t> replaced;
  if (!policy.enabled) return replaced;
  for (size_t i = 0; i < record.values.size(); ++i) {
    std::string& value = record.values[i];
    if (value.empty() || !IsPersonalField(i)) continue;
    const bool email = ContactFieldOf(i) == ContactField::kEmail;
    value = email && !policy.email_text.empty() ? policy.email_text : policy.text;
    replaced.push_back(i);
  }
  return replaced;
}

}  // namespace vireod
