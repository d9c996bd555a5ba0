/*
 * Checks the numeric layout of WHOIS fields against the kWhoisFields table, then uses that layout
 * to check which fields are personal and what Redact does to a record. Redact changes the record
 * in place and returns the indexes it replaced, so the tests keep a copy of the record from before
 * the call. Expected results are worked out from field labels and from IsPersonalField, and the
 * layout and label tests support the replacement tests after them.
 */
#include "lookup/redaction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lookup/record_layout.h"

namespace vireod {
namespace {

// The contact of a field index where IsContactField holds.
Contact ContactOf(size_t index) {
  // Integer division drops the position inside a contact's block, so a whole run of
  // kContactFieldCount indexes gives one contact. An index below kFirstContactField would wrap
  // round in the unsigned subtraction.
  return static_cast<Contact>((index - kFirstContactField) / kContactFieldCount);
}

RedactionPolicy Policy(bool enabled, std::string text = "REDACTED FOR PRIVACY",
                       std::string email_text = "") {
  RedactionPolicy policy;
  policy.enabled = enabled;
  policy.text = std::move(text);
  policy.email_text = std::move(email_text);
  return policy;
}

// Each value carries its own index, so a value moved to another field shows up in a comparison. No
// value starts empty, and tests that need an empty field clear it themselves.
Record FilledRecord(Record::Source source, size_t count) {
  Record record;
  record.source = source;
  for (size_t i = 0; i < count; ++i) record.values.push_back("value-" + std::to_string(i));
  return record;
}

// The field layout agrees with the table of labels and keys.
TEST(RecordLayoutTest, MatchesTheFieldTable) {
  EXPECT_EQ(kWhoisFields[kCreatedField].config_key, "Created");
  EXPECT_EQ(kWhoisFields[kExpireField].config_key, "Expire");
  EXPECT_EQ(kWhoisFields[ContactFieldIndex(Contact::kRegistrant, ContactField::kName)].config_key,
            "rName");
  EXPECT_EQ(kWhoisFields[ContactFieldIndex(Contact::kAdmin, ContactField::kCity)].config_key,
            "arCity");
  EXPECT_EQ(kWhoisFields[ContactFieldIndex(Contact::kTech, ContactField::kEmail)].config_key,
            "tEmail");
  EXPECT_EQ(kWhoisFields[kFirstNameServerField].config_key, "ns1");
  EXPECT_EQ(kNameServerCount, 10u);
  // The keys above are samples; this round trip covers each contact index, splitting it into
  // contact and field and joining the two again. A gap or overlap between blocks would give back
  // another index.
  for (size_t i = kFirstContactField; i < kFirstNameServerField; ++i) {
    EXPECT_EQ(ContactFieldIndex(ContactOf(i), ContactFieldOf(i)), i);
  }
}

TEST(RedactionTest, PersonalFields) {
  // Per contact: name, gender, street1, street2, city, postal code, phone,
  // phone ext, fax, fax ext, e-mail. Not: organisation, state, country.
  const std::set<std::string_view> personal_words = {"Name", "Gender",      "Street1", "Street2",
                                                     "City", "Postal Code", "Phone",   "Phone Ext.",
                                                     "FAX",  "FAX Ext.",    "Email"};
  // Listed so that a new contact label found in neither set stops the test, instead of passing as
  // public by default.
  const std::set<std::string_view> public_words = {"Organisation", "State/Province", "Country"};
  for (size_t i = 0; i < kConfigFileFieldCount; ++i) {
    std::string_view label = kWhoisFields[i].label;
    label.remove_suffix(2);  // ": "
    // Only the first space splits owner from word, as later ones belong to the word: "Registrant
    // Postal Code" gives "Registrant" and "Postal Code". Without a space, find returns npos and
    // the whole label becomes the owner.
    const size_t space = label.find(' ');
    const std::string_view owner = label.substr(0, space);
    const bool contact = owner == "Registrant" || owner == "Admin" || owner == "Tech";
    const std::string_view word = contact ? label.substr(space + 1) : label;
    if (contact) {
      ASSERT_TRUE(personal_words.count(word) + public_words.count(word) == 1) << label;
    }
    EXPECT_EQ(IsPersonalField(i), contact && personal_words.count(word) == 1) << i << " " << label;
  }
  // Indexes past the table must give false, both the first one beyond it and the largest size_t.
  EXPECT_FALSE(IsPersonalField(kConfigFileFieldCount));
  EXPECT_FALSE(IsPersonalField(static_cast<size_t>(-1)));
}

TEST(RedactionTest, ReplacesEveryNonEmptyPersonalField) {
  for (const auto& [source, count] :
       {std::pair{Record::Source::kDatabase, kDatabaseFieldCount},
        std::pair{Record::Source::kConfigFile, kConfigFileFieldCount}}) {
    Record record = FilledRecord(source, count);
    record.values[ContactFieldIndex(Contact::kAdmin, ContactField::kStreet2)] = "";
    record.values[ContactFieldIndex(Contact::kTech, ContactField::kName)] = "";
    const Record original = record;
    const std::vector<size_t> replaced = Redact(record, Policy(true));

    std::vector<size_t> expected;
    for (size_t i = 0; i < count; ++i) {
      // A personal field that is already empty stays empty and is left out of the returned list,
      // which must be in ascending order to equal expected.
      const bool replace = IsPersonalField(i) && !original.values[i].empty();
      if (replace) expected.push_back(i);
      EXPECT_EQ(record.values[i], replace ? "REDACTED FOR PRIVACY" : original.values[i])
          << count << " values, index " << i;
    }
    EXPECT_EQ(replaced, expected) << count << " values";
    EXPECT_EQ(record.values.size(), count);
    EXPECT_EQ(record.source, source);
  }
}

TEST(RedactionTest, EmailTextReplacesOnlyEmailFields) {
  Record record = FilledRecord(Record::Source::kConfigFile, kConfigFileFieldCount);
  Redact(record, Policy(true, "hidden", "https://form"));
  for (const Contact contact : {Contact::kRegistrant, Contact::kAdmin, Contact::kTech}) {
    const size_t c = static_cast<size_t>(contact);
    EXPECT_EQ(record.values[ContactFieldIndex(contact, ContactField::kEmail)], "https://form") << c;
    EXPECT_EQ(record.values[ContactFieldIndex(contact, ContactField::kName)], "hidden") << c;
    EXPECT_EQ(record.values[ContactFieldIndex(contact, ContactField::kFaxExt)], "hidden") << c;
  }
}

TEST(RedactionTest, DisabledChangesNothing) {
  Record record = FilledRecord(Record::Source::kDatabase, kDatabaseFieldCount);
  const Record original = record;
  // Both texts are set here, so only the enabled flag can keep the record unchanged.
  EXPECT_TRUE(Redact(record, Policy(false, "x", "y")).empty());
  EXPECT_EQ(record.values, original.values);
}

}  // namespace
}  // namespace vireod
