// Where each kind of value sits in Record::values: the domain, the three
// dates, three contact blocks of 14 fields each, the name servers. Constants
// only; the labels and columns are in kWhoisFields.
#pragma once

#include <cstddef>

#include "lookup/record.h"

namespace vireod {

inline constexpr size_t kDomainNameField = 0;
inline constexpr size_t kCreatedField = 1;
inline constexpr size_t kUpdatedField = 2;
inline constexpr size_t kExpireField = 3;

enum class Contact { kRegistrant, kAdmin, kTech };
inline constexpr size_t kContactCount = 3;

// The fields of one contact block, in record order.
enum class ContactField {
  kName,
  kGender,
  kOrganisation,
  kStreet1,
  kStreet2,
  kCity,
  kState,
  kPostalCode,
  kCountry,
  kPhone,
  kPhoneExt,
  kFax,
  kFaxExt,
  kEmail,
};
inline constexpr size_t kContactFieldCount = 14;
inline constexpr size_t kFirstContactField = 4;

inline constexpr size_t kFirstNameServerField =
    kFirstContactField + kContactCount * kContactFieldCount;
inline constexpr size_t kNameServerCount = kConfigFileFieldCount - kFirstNameServerField;
static_assert(kFirstNameServerField == kDatabaseFieldCount);

constexpr size_t ContactFieldIndex(Contact contact, ContactField field) {
  return kFirstContactField + static_cast<size_t>(contact) * kContactFieldCount +
         static_cast<size_t>(field);
}

constexpr bool IsContactField(size_t index) {
  return index >= kFirstContactField && index < kFirstNameServerField;
}

// Only for indices where IsContactField holds.
constexpr ContactField ContactFieldOf(size_t index) {
  return static_cast<ContactField>((index - kFirstContactField) % kContactFieldCount);
}

}  // namespace vireod
