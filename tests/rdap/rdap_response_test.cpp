/*
 * Checks the JSON bodies built for domains, name servers, entities, searches, errors and help. A
 * body is made in two steps, and the tests follow them: a function such as DomainResponse renders
 * a record with room left for per-request values, then FillResponse puts in the URL asked for and
 * the time of the data, and before that the text is not valid JSON. Most tests go through the
 * helper Domain, which renders, fills, parses and checks the general shape before the test
 * compares details. The redaction tests render the same record with and without a list of field
 * indices and use the JSONPaths of the "redacted" member to compare the two.
 */
#include "rdap/rdap_response.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "lookup/record_layout.h"
#include "lookup/redaction.h"
#include "rdap/rdap_date.h"
#include "support/json_path.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Select;

// Shared by most tests, so a change here moves many expected values. The base URL ends in a slash,
// while another test uses one without, and both must join to a single slash. The disclaimer mixes
// LF, CRLF and a blank line on purpose: it has to come out as exactly three description lines.
const RdapOptions kOptions = {
    .base_url = "https://rdap.example/",
    .notice = "Use of this data is subject to the terms of use.",
    .disclaimer = "First line.\nSecond line.\n\nThird line.\r\n",
    .port43 = "whois.example",
    .profile = RdapProfile::kNone,
    .terms_url = "",
    .contact_uri = "",
};

// The request every body below is filled for: asked as the client wrote it.
const RdapFill kFill = {.request_url = "https://rdap.example/domain/Example.DE.",
                        .data_as_of = std::chrono::system_clock::time_point(1700000000s)};
// The text form of data_as_of in kFill, 1700000000 seconds after the epoch. The two constants have
// to be changed together.
const char* const kFillDate = "2023-11-14T22:13:20Z";

// Leaves the other options at their defaults, so a body made with these has no notices and no
// port43.
RdapOptions BaseUrlOnly(std::string base_url) {
  RdapOptions options;
  options.base_url = std::move(base_url);
  return options;
}

// The text given here is what the policy holds for redacted e-mails. It is separate from
// RdapOptions::contact_uri, so a test that wants the URI in the response has to set both.
RedactionPolicy Enabled(std::string email_text = "") {
  RedactionPolicy policy;
  policy.enabled = true;
  policy.email_text = std::move(email_text);
  return policy;
}

size_t Index(Contact contact, ContactField field) { return ContactFieldIndex(contact, field); }

// One record with distinctive values; the tech contact is empty. A database
// record has no name servers.
Record SampleRecord(Record::Source source) {
  // The vector gets its full length for the source before anything is assigned, since the fields
  // below are written by index and a database record is shorter than a file record.
  Record record;
  record.source = source;
  record.values.assign(
      source == Record::Source::kDatabase ? kDatabaseFieldCount : kConfigFileFieldCount, "");
  // Refers to the vector, not to an element, so the lambda below can go on writing through it.
  auto& v = record.values;
  // The three dates are stored in three forms: with a blank, with a 'T', and as a date alone. The
  // expected events thus cover the conversion of each form too.
  v[kDomainNameField] = "example.de";
  v[kCreatedField] = "2009-03-14 10:22:31";
  v[kUpdatedField] = "2015-06-01T08:00:00";
  v[kExpireField] = "2030-03-14";
  using F = ContactField;
  const auto set = [&v](Contact contact, F field, std::string value) {
    v[Index(contact, field)] = std::move(value);
  };
  set(Contact::kRegistrant, F::kName, "Erika Mustermann");
  set(Contact::kRegistrant, F::kGender, "F");
  set(Contact::kRegistrant, F::kOrganisation, "Muster GmbH");
  set(Contact::kRegistrant, F::kStreet1, "Heidestraße 17");
  set(Contact::kRegistrant, F::kStreet2, "Hinterhaus links");
  set(Contact::kRegistrant, F::kCity, "Köln-Porz");
  set(Contact::kRegistrant, F::kState, "Nordrhein-Westfalen");
  set(Contact::kRegistrant, F::kPostalCode, "51147");
  set(Contact::kRegistrant, F::kCountry, "DE");
  set(Contact::kRegistrant, F::kPhone, "+49.2211234567");
  set(Contact::kRegistrant, F::kPhoneExt, "12");
  set(Contact::kRegistrant, F::kFax, "+49 221 7654321");
  set(Contact::kRegistrant, F::kEmail, "erika@example.de");
  set(Contact::kAdmin, F::kName, "Max Verwalter");
  set(Contact::kAdmin, F::kGender, "male");
  set(Contact::kAdmin, F::kStreet1, "Adminweg 1");
  set(Contact::kAdmin, F::kCity, "Berlin-Mitte");
  set(Contact::kAdmin, F::kPostalCode, "10115");
  set(Contact::kAdmin, F::kCountry, "DE");
  set(Contact::kAdmin, F::kPhone, "+49.301234");
  set(Contact::kAdmin, F::kFaxExt, "99");  // an extension without a number
  set(Contact::kAdmin, F::kEmail, "max@example.de");
  // Fills slots 0, 2, 3 and 9 and leaves the others empty, so the response has to skip gaps rather
  // than stop at the first one. The values also differ in kind: plain, mixed case, an A-label and
  // raw UTF-8, which must come out as ns.xn--kln-sna.de.
  if (source == Record::Source::kConfigFile) {
    v[kFirstNameServerField] = "ns1.example.de";
    v[kFirstNameServerField + 2] = "NS3.Example.DE";
    v[kFirstNameServerField + 3] = "ns.xn--mnchen-3ya.de";
    v[kFirstNameServerField + 9] = "ns.köln.de";
  }
  return record;
}

// A body filled for kFill, parsed.
Json Parse(const std::string& text) {
  // The fill has to come first, because an unfilled body does not parse. An exception from the
  // parser ends the running test as a failure.
  Json json = Json::parse(FillResponse(text, kFill));  // throws on invalid JSON or UTF-8
  EXPECT_TRUE(json.is_object()) << text;
  return json;
}

// The events of a domain object without the one about the data's age, which
// every domain object has last.
Json DatedEvents(const Json& json) {
  // A copy, so the caller's object keeps its full list.
  Json events = json.at("events");
  // Checking the last event before dropping it means that a test using this helper also proves the
  // event is there, is last and carries the time from kFill.
  EXPECT_EQ(events.back(), Json::parse(std::string(
                                           R"({"eventAction": "last update of RDAP database",
      "eventDate": ")") + kFillDate + R"("})"));
  events.erase(events.size() - 1);
  return events;
}

// Looks at the form alone: seconds must be given, a fraction may follow, and the zone must be the
// letter Z. An impossible date such as a 13th month would match.
bool IsRfc3339(const Json& value) {
  return value.is_string() && testing::FullMatch(value.get<std::string>(),
                                                 R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z)");
}

// The members RFC 9083 requires of every domain response, and the shape of
// every jCard (RFC 7095) in it.
void ExpectValidDomainObject(const Json& json) {
  // A failed ASSERT returns from this function but not from the test that called it, so the caller
  // carries on with the same object. The ASSERTs stand where the next line would index into
  // something that might be missing.
  ASSERT_TRUE(json.contains("rdapConformance"));
  ASSERT_TRUE(json["rdapConformance"].is_array());
  EXPECT_EQ(json["rdapConformance"][0], "rdap_level_0");
  EXPECT_EQ(json["objectClassName"], "domain");
  EXPECT_TRUE(json["ldhName"].is_string());
  // value() gives an empty array for a missing member, so links, events, notices, name servers and
  // entities are optional here but are checked in full when present.
  for (const Json& link : json.value("links", Json::array())) {
    EXPECT_TRUE(link["value"].is_string() && link["rel"].is_string() && link["href"].is_string())
        << link;
  }
  for (const Json& event : json.value("events", Json::array())) {
    EXPECT_TRUE(event["eventAction"].is_string()) << event;
    EXPECT_TRUE(IsRfc3339(event["eventDate"])) << event;
  }
  for (const Json& notice : json.value("notices", Json::array())) {
    ASSERT_TRUE(notice["description"].is_array()) << notice;
    for (const Json& line : notice["description"]) EXPECT_TRUE(line.is_string()) << notice;
  }
  for (const Json& nameserver : json.value("nameservers", Json::array())) {
    EXPECT_EQ(nameserver["objectClassName"], "nameserver");
    EXPECT_TRUE(nameserver["ldhName"].is_string()) << nameserver;
  }
  for (const Json& entity : json.value("entities", Json::array())) {
    EXPECT_EQ(entity["objectClassName"], "entity");
    // One role per entity is a rule the other helpers lean on: EntityWithRole compares roles[0]
    // and nothing else.
    ASSERT_TRUE(entity["roles"].is_array() && entity["roles"].size() == 1) << entity;
    const Json& vcard = entity["vcardArray"];
    // A jCard is a two-element array, the word "vcard" and the list of its properties. A property
    // in turn has four elements: name, parameters, value type and value. Hence index chains such
    // as [1][1][3] further down: property list, second property, its value.
    ASSERT_TRUE(vcard.is_array() && vcard.size() == 2 && vcard[0] == "vcard") << entity;
    const Json& properties = vcard[1];
    ASSERT_TRUE(properties.is_array() && !properties.empty()) << entity;
    EXPECT_EQ(properties[0], Json::parse(R"(["version", {}, "text", "4.0"])"));
    // Counted over the whole card because exactly one fn is required, even for a contact without a
    // name, whose fn is then an empty string.
    int fn_count = 0;
    for (const Json& property : properties) {
      ASSERT_TRUE(property.is_array() && property.size() == 4) << property;
      EXPECT_TRUE(property[0].is_string() && property[1].is_object() && property[2].is_string())
          << property;
      const std::string name = property[0];
      EXPECT_EQ(name, Json(name).get<std::string>());
      for (const char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << property;
      if (name == "fn") ++fn_count;
      // An address is the one property here whose value is an array. Its seven components are told
      // apart by position, so an empty one must stay as "" and may not be dropped.
      if (name == "adr") {
        ASSERT_TRUE(property[3].is_array() && property[3].size() == 7) << property;
      } else if (property[2] == "text" || property[2] == "uri") {
        EXPECT_TRUE(property[3].is_string()) << property;
      }
      // A number is written as a tel URI when it is in global form with a '+'. Anything else has
      // to stay text, so a URI without the plus sign would be a mistake in that choice.
      if (property[2] == "uri" && name == "tel") {
        EXPECT_EQ(property[3].get<std::string>().rfind("tel:+", 0), 0u) << property;
      }
    }
    EXPECT_EQ(fn_count, 1) << entity;
  }
  // The member and its identifier belong together: a response that has "redacted" must also
  // announce it in rdapConformance.
  if (json.contains("redacted")) {
    ASSERT_TRUE(json["redacted"].is_array());
    EXPECT_NE(std::find(json["rdapConformance"].begin(), json["rdapConformance"].end(), "redacted"),
              json["rdapConformance"].end());
  }
}

// The usual way into a test: render, fill, parse, check the shape, hand back the object. The names
// come from the arguments and not from the record, so a record for example.de can be rendered
// under another name. The last argument holds field indices whose values must be left out,
// whatever the record still has in them.
Json Domain(const Record& record, std::string_view ldh = "example.de",
            std::string_view unicode = "", const RdapOptions& options = kOptions,
            const std::vector<size_t>& redacted = {}) {
  const std::string text = DomainResponse(record, ldh, unicode, options, redacted);
  Json json = Parse(text);
  ExpectValidDomainObject(json);
  return json;
}

// Returns a pointer into `json`, or nullptr when no entity has the role. The object must outlive
// the pointer, so the callers keep it in a named variable first.
const Json* EntityWithRole(const Json& json, std::string_view role) {
  if (!json.contains("entities")) return nullptr;
  for (const Json& entity : json.at("entities")) {
    if (entity["roles"][0] == role) return &entity;
  }
  return nullptr;
}

TEST(RdapResponseTest, DomainObject) {
  // The admin contact is filled so that odd cases show up in its card: a gender in words, one
  // street line instead of two, no state, and a fax extension without a fax number.
  const Json json = Domain(SampleRecord(Record::Source::kDatabase));
  EXPECT_EQ(json["rdapConformance"], Json::parse(R"(["rdap_level_0"])"));
  EXPECT_EQ(json["ldhName"], "example.de");
  EXPECT_FALSE(json.contains("unicodeName"));
  EXPECT_FALSE(json.contains("redacted"));
  EXPECT_FALSE(json.contains("nameservers"));
  // The value is the URL asked for, the href the name's own.
  EXPECT_EQ(json["links"], Json::parse(R"([{"value": "https://rdap.example/domain/Example.DE.",
      "rel": "self", "href": "https://rdap.example/domain/example.de",
      "type": "application/rdap+json"}])"));
  EXPECT_EQ(DatedEvents(json), Json::parse(R"([
      {"eventAction": "registration", "eventDate": "2009-03-14T10:22:31Z"},
      {"eventAction": "last changed", "eventDate": "2015-06-01T08:00:00Z"},
      {"eventAction": "expiration", "eventDate": "2030-03-14T00:00:00Z"}])"));
  EXPECT_EQ(json["port43"], "whois.example");
  EXPECT_EQ(json["notices"], Json::parse(R"([
      {"title": "Terms of Use", "description": ["Use of this data is subject to the terms of use."]},
      {"title": "Disclaimer", "description": ["First line.", "Second line.", "Third line."]}])"));

  // The tech contact has no fields, so there is no technical entity.
  ASSERT_EQ(json["entities"].size(), 2u);
  // Stops the test before the next line dereferences a null pointer.
  ASSERT_NE(EntityWithRole(json, "registrant"), nullptr);
  // Two street lines become a nested array. The extension joins the number as ";ext=12", and the
  // blanks of "+49 221 7654321" turn into hyphens, since a tel URI cannot hold blanks; the dot of
  // the voice number stays.
  EXPECT_EQ((*EntityWithRole(json, "registrant"))["vcardArray"], Json::parse(R"(["vcard", [
      ["version", {}, "text", "4.0"],
      ["fn", {}, "text", "Erika Mustermann"],
      ["gender", {}, "text", "F"],
      ["org", {}, "text", "Muster GmbH"],
      ["adr", {"cc": "DE"}, "text", ["", "", ["Heidestraße 17", "Hinterhaus links"], "Köln-Porz",
                                     "Nordrhein-Westfalen", "51147", "DE"]],
      ["tel", {"type": "voice"}, "uri", "tel:+49.2211234567;ext=12"],
      ["tel", {"type": "fax"}, "uri", "tel:+49-221-7654321"],
      ["email", {}, "text", "erika@example.de"]]])"));
  ASSERT_NE(EntityWithRole(json, "administrative"), nullptr);
  // "male" is mapped to the letter M, and the single street line is a plain string. The missing
  // state leaves "" between city and postal code. The fax extension 99 has no number to hang on
  // and appears nowhere.
  EXPECT_EQ((*EntityWithRole(json, "administrative"))["vcardArray"], Json::parse(R"(["vcard", [
      ["version", {}, "text", "4.0"],
      ["fn", {}, "text", "Max Verwalter"],
      ["gender", {}, "text", "M"],
      ["adr", {"cc": "DE"}, "text", ["", "", "Adminweg 1", "Berlin-Mitte", "", "10115", "DE"]],
      ["tel", {"type": "voice"}, "uri", "tel:+49.301234"],
      ["email", {}, "text", "max@example.de"]]])"));
}

TEST(RdapResponseTest, DatabaseAndFileRecordsDifferOnlyInNameservers) {
  const Json from_database = Domain(SampleRecord(Record::Source::kDatabase));
  Json from_file = Domain(SampleRecord(Record::Source::kConfigFile));
  // Lists the four filled slots in slot order, with names in lower case. unicodeName appears just
  // where the name has an A-label: it is decoded for ns.xn--mnchen-3ya.de, and for ns.köln.de the
  // A-label is derived.
  EXPECT_EQ(from_file["nameservers"], Json::parse(R"([
      {"objectClassName": "nameserver", "ldhName": "ns1.example.de"},
      {"objectClassName": "nameserver", "ldhName": "ns3.example.de"},
      {"objectClassName": "nameserver", "ldhName": "ns.xn--mnchen-3ya.de",
       "unicodeName": "ns.münchen.de"},
      {"objectClassName": "nameserver", "ldhName": "ns.xn--kln-sna.de",
       "unicodeName": "ns.köln.de"}])"));
  // With the name servers out of the way the two objects must be equal as a whole, so any other
  // difference between the two sources fails here.
  from_file.erase("nameservers");
  EXPECT_EQ(from_file, from_database);
}

TEST(RdapResponseTest, IdnNameAndItsLink) {
  // The base URL has a path and no slash at its end. The link must keep /rdap and put one slash
  // before "domain".
  const Json json = Domain(SampleRecord(Record::Source::kDatabase), "xn--mnchen-3ya.de",
                           "münchen.de", BaseUrlOnly("http://rdap.example:8080/rdap"));
  EXPECT_EQ(json["ldhName"], "xn--mnchen-3ya.de");
  EXPECT_EQ(json["unicodeName"], "münchen.de");
  EXPECT_EQ(json["links"][0]["href"], "http://rdap.example:8080/rdap/domain/xn--mnchen-3ya.de");
  // The value comes from the fill and the href from the options, so the two may name different
  // hosts, as they do here.
  EXPECT_EQ(json["links"][0]["value"], kFill.request_url);
  EXPECT_FALSE(json.contains("notices"));
  EXPECT_FALSE(json.contains("port43"));

  // A name the lookup took as sent keeps the characters a URL path cannot hold escaped.
  const Json odd = Domain(SampleRecord(Record::Source::kDatabase), "a b%c?d#e.de");
  // The percent sign itself is escaped as well: "b%c" becomes "b%25c". Left alone, a client could
  // read the '%' as the start of an escape.
  EXPECT_EQ(odd["links"][0]["href"], "https://rdap.example/domain/a%20b%25c%3Fd%23e.de");
}

TEST(RdapResponseTest, UnreadableDatesLeaveTheirEventOut) {
  // The rows mix good and bad dates to show that one bad date costs its own event and leaves the
  // others. In the second row 2023-02-29 does not exist, yet "last changed" is still there.
  const struct {
    std::string created, updated, expire;
    Json events;
  } cases[] = {
      {"0000-00-00 00:00:00", "", "soon", Json::array()},
      {"2023-02-29", "2020-01-01 12:00:00", "", Json::parse(R"([
          {"eventAction": "last changed", "eventDate": "2020-01-01T12:00:00Z"}])")},
      {"1995-08-14", "14.08.1995", "2001-01-01 25:00:00", Json::parse(R"([
          {"eventAction": "registration", "eventDate": "1995-08-14T00:00:00Z"}])")},
  };
  // Starts from a fresh record in each round, so no date is carried over from the row before.
  for (const auto& c : cases) {
    Record record = SampleRecord(Record::Source::kDatabase);
    record.values[kCreatedField] = c.created;
    record.values[kUpdatedField] = c.updated;
    record.values[kExpireField] = c.expire;
    const Json json = Domain(record);
    EXPECT_EQ(DatedEvents(json), c.events) << c.created;
  }
}

TEST(RdapResponseTest, ContactFieldMapping) {
  // Each case: registrant fields set on an otherwise empty record, and the
  // vCard properties after "version" that must come out.
  using F = ContactField;
  // Uses a map from field to value, so a row names just the fields it is about; the order of the
  // expected properties comes from the response and not from the map.
  const struct {
    std::string label;
    std::map<F, std::string> fields;
    Json properties;
  } cases[] = {
      {"name only", {{F::kName, "A"}}, Json::parse(R"([["fn", {}, "text", "A"]])")},
      {"no name: empty fn",
       {{F::kOrganisation, "Org"}},
       Json::parse(R"([["fn", {}, "text", ""], ["org", {}, "text", "Org"]])")},
      {"one street line",
       {{F::kStreet2, "Hof"}},
       Json::parse(
           R"([["fn", {}, "text", ""], ["adr", {}, "text", ["", "", "Hof", "", "", "", ""]]])")},
      {"country only",
       {{F::kCountry, "AT"}},
       Json::parse(
           R"([["fn", {}, "text", ""], ["adr", {"cc": "AT"}, "text", ["", "", "", "", "", "", "AT"]]])")},
      {"country by name: no code",
       {{F::kCountry, "Austria"}},
       Json::parse(
           R"([["fn", {}, "text", ""], ["adr", {}, "text", ["", "", "", "", "", "", "Austria"]]])")},
      {"country code in lower case, blanks around",
       {{F::kCountry, " at "}},
       Json::parse(
           R"([["fn", {}, "text", ""], ["adr", {"cc": "AT"}, "text", ["", "", "", "", "", "", " at "]]])")},
      {"gender words",
       {{F::kName, "A"}, {F::kGender, " Female "}},
       Json::parse(R"([["fn", {}, "text", "A"], ["gender", {}, "text", "F"]])")},
      {"gender that does not map",
       {{F::kName, "A"}, {F::kGender, "w"}},
       Json::parse(R"([["fn", {}, "text", "A"]])")},
      {"phone with separators",
       {{F::kPhone, "+1 (555) 123-4567"}},
       Json::parse(
           R"([["fn", {}, "text", ""], ["tel", {"type": "voice"}, "uri", "tel:+1-(555)-123-4567"]])")},
      {"local number stays text",
       {{F::kPhone, "0221 123456"}, {F::kPhoneExt, "7"}},
       Json::parse(
           R"([["fn", {}, "text", ""], ["tel", {"type": "voice"}, "text", "0221 123456 ext. 7"]])")},
      {"letters stay text",
       {{F::kFax, "+49 FAX"}},
       Json::parse(R"([["fn", {}, "text", ""], ["tel", {"type": "fax"}, "text", "+49 FAX"]])")},
      {"odd extension",
       {{F::kFax, "+49.1"}, {F::kFaxExt, "ab"}},
       Json::parse(
           R"([["fn", {}, "text", ""], ["tel", {"type": "fax"}, "text", "+49.1 ext. ab"]])")},
      {"extension without number",
       {{F::kName, "A"}, {F::kPhoneExt, "5"}},
       Json::parse(R"([["fn", {}, "text", "A"]])")},
  };
  for (const auto& c : cases) {
    // Everything but the row's fields is empty. The admin and tech contacts therefore have nothing
    // to show, which is why the entity count below must be 1.
    Record record;
    record.values.assign(kDatabaseFieldCount, "");
    for (const auto& [field, value] : c.fields) {
      record.values[Index(Contact::kRegistrant, field)] = value;
    }
    const Json json = Domain(record);
    ASSERT_NE(EntityWithRole(json, "registrant"), nullptr) << c.label;
    // A copy, so that its first element can be removed. The "version" property is the same in all
    // rows, and ExpectValidDomainObject has already checked it.
    Json properties = (*EntityWithRole(json, "registrant"))["vcardArray"][1];
    properties.erase(0);
    EXPECT_EQ(properties, c.properties) << c.label;
    EXPECT_EQ(json["entities"].size(), 1u) << c.label;
  }
}

TEST(RdapResponseTest, EmptyRecordHasOnlyTheRequiredMembers) {
  Record record;
  record.values.assign(kConfigFileFieldCount, "");
  // Default options have no base URL, so not even the self link can be written. The event with the
  // age of the data is still there, as it needs nothing from the record.
  const Json json = Domain(record, "example.de", "", RdapOptions{});
  EXPECT_EQ(json, Json::parse(std::string(R"({"rdapConformance": ["rdap_level_0"],
      "objectClassName": "domain", "ldhName": "example.de",
      "events": [{"eventAction": "last update of RDAP database", "eventDate": ")") +
                              kFillDate + R"("}]})"));
  // Fewer values than a record has count as empty ones.
  record.values.resize(3);
  EXPECT_EQ(Domain(record, "example.de", "", RdapOptions{}), json);
}

// The "redacted" member names exactly the fields in `redacted`; each prePath
// finds something in `unredacted` and nothing in `json`, each postPath finds
// the emptied (or shortened) value in `json`.
void ExpectRedactedMember(const Json& json, const Json& unredacted,
                          const std::vector<size_t>& redacted, const std::string& label) {
  // Indexed with the numeric value of Contact, so the order here has to match the enumerators:
  // registrant, admin, tech. ExpectValueGone has a lower-case list with the same condition.
  static const std::string kRoles[] = {"Registrant", "Administrative", "Technical"};
  static const std::map<ContactField, std::string> kNames = {
      {ContactField::kName, "Name"},
      {ContactField::kGender, "Gender"},
      {ContactField::kOrganisation, "Organization"},
      {ContactField::kStreet1, "Street 1"},
      {ContactField::kStreet2, "Street 2"},
      {ContactField::kCity, "City"},
      {ContactField::kState, "State/Province"},
      {ContactField::kPostalCode, "Postal Code"},
      {ContactField::kCountry, "Country"},
      {ContactField::kPhone, "Phone"},
      {ContactField::kPhoneExt, "Phone Ext"},
      {ContactField::kFax, "Fax"},
      {ContactField::kFaxExt, "Fax Ext"},
      {ContactField::kEmail, "Email"}};
  // The registered names (the gTLD profile's list in the IANA registry) go
  // in "type", every other one in "description".
  using F = ContactField;
  // Street 1 and Street 2 of the registrant share one registered name. When both are redacted,
  // that name is expected twice. The admin contact has no entry here, so its fields are expected
  // as descriptions such as "Administrative City".
  static const std::map<std::pair<Contact, F>, std::string> kRegistered = {
      {{Contact::kRegistrant, F::kName}, "Registrant Name"},
      {{Contact::kRegistrant, F::kOrganisation}, "Registrant Organization"},
      {{Contact::kRegistrant, F::kStreet1}, "Registrant Street"},
      {{Contact::kRegistrant, F::kStreet2}, "Registrant Street"},
      {{Contact::kRegistrant, F::kCity}, "Registrant City"},
      {{Contact::kRegistrant, F::kPostalCode}, "Registrant Postal Code"},
      {{Contact::kRegistrant, F::kPhone}, "Registrant Phone"},
      {{Contact::kRegistrant, F::kPhoneExt}, "Registrant Phone Ext"},
      {{Contact::kRegistrant, F::kFax}, "Registrant Fax"},
      {{Contact::kRegistrant, F::kFaxExt}, "Registrant Fax Ext"},
      {{Contact::kRegistrant, F::kEmail}, "Registrant Email"},
      {{Contact::kTech, F::kName}, "Tech Name"},
      {{Contact::kTech, F::kPhone}, "Tech Phone"},
      {{Contact::kTech, F::kPhoneExt}, "Tech Phone Ext"},
      {{Contact::kTech, F::kEmail}, "Tech Email"},
  };
  // A multiset, because names may repeat: two streets, or several name servers, each add their own
  // entry. A set would hide a missing one.
  std::multiset<std::string> expected;
  // Turns the index list into the names that must appear, with the kind in front, so "type
  // Registrant City" and "description Registrant City" do not count as equal. Contact fields are
  // sorted out first, then name servers, and what remains has to be one of the three dates.
  for (const size_t i : redacted) {
    if (IsContactField(i)) {
      const auto registered = kRegistered.find({ContactOf(i), ContactFieldOf(i)});
      expected.insert(registered != kRegistered.end()
                          ? "type " + registered->second
                          : "description " + kRoles[static_cast<size_t>(ContactOf(i))] + " " +
                                kNames.at(ContactFieldOf(i)));
    } else if (i >= kFirstNameServerField) {
      expected.insert("description Name Server");
    } else {
      static const std::map<size_t, std::string> kDates = {{kCreatedField, "Registration Date"},
                                                           {kUpdatedField, "Last Changed Date"},
                                                           {kExpireField, "Expiration Date"}};
      // An index outside these groups, such as that of the domain name, stops the check here with
      // its number in the message instead of throwing from at() below.
      ASSERT_EQ(kDates.count(i), 1u) << label << ": index " << i;
      expected.insert("description " + kDates.at(i));
    }
  }
  // With nothing redacted, the member must be missing altogether, not present as an empty array,
  // and the conformance list must not mention it.
  if (redacted.empty()) {
    EXPECT_FALSE(json.contains("redacted")) << label;
    EXPECT_EQ(json["rdapConformance"], Json::parse(R"(["rdap_level_0"])")) << label;
    return;
  }
  EXPECT_EQ(json["rdapConformance"], Json::parse(R"(["rdap_level_0", "redacted"])")) << label;
  ASSERT_TRUE(json.contains("redacted")) << label;
  std::multiset<std::string> named;
  for (const Json& entry : json["redacted"]) {
    ASSERT_EQ(entry["name"].size(), 1u) << label << entry;  // a type or a description
    // The name object has a single member, as asserted above, so not being "type" means
    // "description".
    const std::string kind = entry["name"].contains("type") ? "type" : "description";
    const std::string name = entry["name"][kind];
    named.insert(kind + " " + name);
    const std::string method = entry["method"];
    // An example is the admin's fax extension 99: without a fax number it was not shown in the
    // first place, so there is no path that could point at it. Such an entry names the field and
    // leaves both paths out.
    if (method == "removal" && !entry.contains("prePath")) {
      // Only for a field the response had no place for even unredacted.
      EXPECT_FALSE(entry.contains("postPath")) << label << entry;
      EXPECT_NE(name.find(" Ext"), std::string::npos) << label << entry;
      continue;
    }
    EXPECT_EQ(entry["pathLang"], "jsonpath") << label << entry;
    // A removal is checked from both sides: its path must find something in the unredacted
    // response and nothing in the redacted one. A path that was wrong from the start would find
    // nothing in either and be caught by the second check.
    if (method == "removal") {
      ASSERT_TRUE(entry.contains("prePath") && !entry.contains("postPath")) << label << entry;
      const std::string path = entry["prePath"];
      // A name server is named by its place in the unredacted array, which
      // another one may take in the redacted response.
      if (path.rfind("$.nameservers[", 0) != 0) {
        EXPECT_TRUE(Select(json, path).empty()) << label << " still there: " << path;
      }
      EXPECT_FALSE(Select(unredacted, path).empty()) << label << " never there: " << path;
    } else if (method == "replacementValue") {
      // The e-mail gone, the contact URI in its place.
      ASSERT_TRUE(entry.contains("prePath") && entry.contains("replacementPath") &&
                  !entry.contains("postPath"))
          << label << entry;
      // The old path must be empty in the redacted response and must have matched in the
      // unredacted one; the replacement path must lead to one complete property, whose first
      // element is its name.
      const std::string pre_path = entry["prePath"], replacement_path = entry["replacementPath"];
      EXPECT_TRUE(Select(json, pre_path).empty()) << label << entry;
      EXPECT_FALSE(Select(unredacted, pre_path).empty()) << label << entry;
      const std::vector<const Json*> replacement = Select(json, replacement_path);
      ASSERT_EQ(replacement.size(), 1u) << label << entry;
      EXPECT_EQ((*replacement[0])[0], "contact-uri") << label << entry;
    } else {
      // These two methods leave something in place, so they carry a postPath. emptyValue points at
      // a value that is now "", and partialValue at a number that has lost its extension but is
      // otherwise still shown.
      ASSERT_TRUE(method == "emptyValue" || method == "partialValue") << label << entry;
      ASSERT_TRUE(entry.contains("postPath") && !entry.contains("prePath")) << label << entry;
      const std::string path = entry["postPath"];
      const std::vector<const Json*> found = Select(json, path);
      // Exactly one match is required. With several, the path would not say which value was
      // emptied, and the checks below look at the first alone.
      ASSERT_EQ(found.size(), 1u) << label << " " << path;
      if (method == "emptyValue") {
        EXPECT_EQ(*found[0], "") << label << " " << path;
      } else {
        EXPECT_EQ(found[0]->get<std::string>().find(";ext="), std::string::npos) << label << path;
      }
    }
  }
  // Compared last and as a whole, so an entry too many fails just as one too few does.
  EXPECT_EQ(named, expected) << label;
}

// Walks depth first and collects values, not the keys of objects. Parameters of a property are
// included, so a country left behind in "cc" is found as well as one in the address.
void CollectStrings(const Json& json, std::vector<std::string>* out) {
  if (json.is_string()) out->push_back(json.get<std::string>());
  if (json.is_structured()) {
    for (const Json& child : json) CollectStrings(child, out);
  }
}

// The stored value of field `index` appears nowhere in the contact's entity:
// as a whole string, or (when long enough not to occur by chance) inside one.
void ExpectValueGone(const Json& json, size_t index, const std::string& value,
                     const std::string& label) {
  static const std::string kRoles[] = {"registrant", "administrative", "technical"};
  const Json* entity = EntityWithRole(json, kRoles[static_cast<size_t>(ContactOf(index))]);
  // No entity for the role means that nothing of the contact is shown, so there is nothing to
  // search. The index must belong to a contact field, since the role is taken from it.
  if (entity == nullptr) return;
  std::vector<std::string> strings;
  CollectStrings(*entity, &strings);
  for (const std::string& s : strings) {
    EXPECT_NE(s, value) << label;
    // Short values turn up inside others by chance: the extension "12" is part of the number
    // 2211234567. Below four characters the whole string has to match to count as a leak.
    if (value.size() >= 4) {
      EXPECT_EQ(s.find(value), std::string::npos) << label << ": " << s;
    }
  }
}

TEST(RdapResponseTest, RedactionLeavesNoRedactedValueAndNamesEveryField) {
  for (const Record::Source source : {Record::Source::kDatabase, Record::Source::kConfigFile}) {
    const std::string label = source == Record::Source::kDatabase ? "database" : "file";
    const Record original = SampleRecord(source);
    // Redact works in place and returns the indices it changed, so the original is kept for its
    // values and for the unredacted response.
    Record record = original;
    const std::vector<size_t> redacted = Redact(record, Enabled("https://example.de/form"));
    // An empty list would let the loops below run zero times and the test pass without checking
    // anything.
    ASSERT_FALSE(redacted.empty());
    const Json unredacted = Domain(original);

    // From the redacted record, and from the original one with the same list:
    // either way the values of the listed fields are left out.
    for (const Record* input : {static_cast<const Record*>(&record), &original}) {
      // Both inputs must give the same protection, since the list decides what is left out. With
      // the original record the real values are still there when the body is rendered, so this
      // round fails if a value is used without asking the list.
      const std::string text = DomainResponse(*input, "example.de", "", kOptions, redacted);
      const Json json = Parse(text);
      ExpectValidDomainObject(json);
      for (const size_t i : redacted) {
        ExpectValueGone(json, i, original.values[i], label);
        // Searches the raw text of the whole response, which also covers places outside the
        // contact's own entity, such as notices and the "redacted" member itself.
        if (original.values[i].size() >= 4) {
          EXPECT_EQ(text.find(original.values[i]), std::string::npos)
              << label << ": " << original.values[i];
        }
      }
      EXPECT_EQ(text.find("REDACTED"), std::string::npos) << label;
      EXPECT_EQ(text.find("https://example.de/form"), std::string::npos) << label;
      ExpectRedactedMember(json, unredacted, redacted, label);

      // What is not personal stays.
      const Json& registrant = *EntityWithRole(json, "registrant");
      // Both street lines are redacted and leave ["", ""], so a client can still see that there
      // were two. State, country and organisation are untouched. The fn is emptied and stays, as a
      // card needs one, while gender, phone, fax and e-mail are gone as whole properties.
      EXPECT_EQ(registrant["vcardArray"], Json::parse(R"(["vcard", [
          ["version", {}, "text", "4.0"],
          ["fn", {}, "text", ""],
          ["org", {}, "text", "Muster GmbH"],
          ["adr", {"cc": "DE"}, "text", ["", "", ["", ""], "", "Nordrhein-Westfalen", "", "DE"]]]])"))
          << label;
      // The policy does not touch dates or name servers. The database record has no name servers,
      // so a default Json is used on both sides and the two nulls compare equal.
      EXPECT_EQ(json["events"], unredacted["events"]) << label;
      EXPECT_EQ(json.value("nameservers", Json()), unredacted.value("nameservers", Json()));
    }
  }
}

TEST(RdapResponseTest, RedactionOfSingleFields) {
  using F = ContactField;
  // Covers the different ways a field can vanish: emptied in place (name, street, city), taken out
  // as a property (gender, organisation), cut from a number (the extension), and the admin's fax
  // extension, which was not shown at all.
  const struct {
    Contact contact;
    F field;
  } cases[] = {
      {Contact::kRegistrant, F::kName},
      {Contact::kRegistrant, F::kGender},
      {Contact::kRegistrant, F::kStreet1},
      {Contact::kRegistrant, F::kStreet2},
      {Contact::kRegistrant, F::kCity},
      {Contact::kRegistrant, F::kPostalCode},
      {Contact::kRegistrant, F::kPhone},
      {Contact::kRegistrant, F::kPhoneExt},
      {Contact::kRegistrant, F::kFax},
      {Contact::kRegistrant, F::kEmail},
      {Contact::kRegistrant, F::kOrganisation},
      {Contact::kRegistrant, F::kCountry},
      {Contact::kAdmin, F::kStreet1},
      {Contact::kAdmin, F::kFaxExt},
      {Contact::kAdmin, F::kPhone},
  };
  const Record record = SampleRecord(Record::Source::kConfigFile);
  const Json unredacted = Domain(record);
  for (const auto& c : cases) {
    const size_t index = Index(c.contact, c.field);
    const std::string label = std::string(kWhoisFields[index].label);
    // Passes the record with its values intact and one index in the list. What is missing from the
    // response is therefore missing because of the list alone.
    const std::string text = DomainResponse(record, "example.de", "", kOptions, {index});
    const Json json = Parse(text);
    ExpectValidDomainObject(json);
    ExpectValueGone(json, index, record.values[index], label);
    ExpectRedactedMember(json, unredacted, {index}, label);
  }
}

TEST(RdapResponseTest, RedactionOfDatesAndNameServers) {
  const Record record = SampleRecord(Record::Source::kConfigFile);
  const Json unredacted = Domain(record);
  // Slots 2 and 9 are the second and the last of the four name servers shown. With the second one
  // gone, a later server moves up into its place, which is the case ExpectRedactedMember exempts
  // from its check that the old path finds nothing.
  const std::vector<size_t> redacted = {kUpdatedField, kFirstNameServerField + 2,
                                        kFirstNameServerField + 9};
  const Json json = Domain(record, "example.de", "", kOptions, redacted);
  ExpectRedactedMember(json, unredacted, redacted, "dates and name servers");
  // Two of the three dated events remain once "last changed" is left out.
  EXPECT_EQ(DatedEvents(json).size(), 2u);
  EXPECT_EQ(json["nameservers"], Json::parse(R"([
      {"objectClassName": "nameserver", "ldhName": "ns1.example.de"},
      {"objectClassName": "nameserver", "ldhName": "ns.xn--mnchen-3ya.de",
       "unicodeName": "ns.münchen.de"}])"));
  // Searches the whole object for the date, so it may not be repeated in the "redacted" entry
  // either.
  EXPECT_EQ(json.dump().find("2015-06-01"), std::string::npos);

  // The domain name itself is never redacted.
  EXPECT_EQ(Domain(record, "example.de", "", kOptions, {kDomainNameField, 999}), unredacted);
}

TEST(RdapResponseTest, ContactWithEveryFieldRedactedStaysWithEmptyName) {
  Record record;
  record.values.assign(kDatabaseFieldCount, "");
  record.values[Index(Contact::kTech, ContactField::kName)] = "Tina Technik";
  record.values[Index(Contact::kTech, ContactField::kEmail)] = "tina@example.de";
  // Rendered before the redaction from the untouched record, to give the old paths something to
  // match.
  const Json unredacted = Domain(record);
  Record redacted_record = record;
  const std::vector<size_t> redacted = Redact(redacted_record, Enabled());
  const Json json = Domain(redacted_record, "example.de", "", kOptions, redacted);
  // The contact is not treated as empty just because nothing of it can be shown: the entity and
  // its role stay, so a client can tell a redacted contact from one that is not there.
  ASSERT_EQ(json["entities"].size(), 1u);
  EXPECT_EQ(json["entities"][0]["roles"][0], "technical");
  EXPECT_EQ(json["entities"][0]["vcardArray"][1], Json::parse(R"([
      ["version", {}, "text", "4.0"], ["fn", {}, "text", ""]])"));
  ExpectRedactedMember(json, unredacted, redacted, "tech");
}

TEST(RdapResponseTest, InvalidUtf8BecomesReplacementCharacters) {
  Record record = SampleRecord(Record::Source::kConfigFile);
  // The bytes are broken in several ways: 0xFF cannot occur in UTF-8, 0xC3 lacks its second byte,
  // ED A0 80 encodes a surrogate, and C0 AF is an overlong form. The options below carry broken
  // bytes too, since they end up in the same text.
  record.values[Index(Contact::kRegistrant, ContactField::kName)] = "Erika \xFF Mustermann";
  record.values[Index(Contact::kRegistrant, ContactField::kCity)] = "K\xC3";  // truncated
  record.values[Index(Contact::kAdmin, ContactField::kEmail)] = "\xED\xA0\x80@example.de";
  record.values[Index(Contact::kAdmin, ContactField::kPhone)] = "+49\xC0\xAF";
  record.values[kFirstNameServerField] = "ns\xFE.example.de";
  record.values[kCreatedField] = "2009-03-14\xFF";
  const RdapOptions options{.base_url = "https://rdap.example/\xFF",
                            .notice = "terms \xF8",
                            .disclaimer = "line\xC2\nline 2",
                            .port43 = "whois\x80.example",
                            .profile = RdapProfile::kGtld,
                            .terms_url = "https://rdap.example/terms\xFF",
                            .contact_uri = "https://rdap.example/\xC3"};
  std::string text;
  // nlohmann::json throws by default when it writes a string that is not valid UTF-8. One bad byte
  // in the store would then cost the whole response, so the call must not throw.
  ASSERT_NO_THROW(
      text = DomainResponse(record, "example\xFF.de", "m\xC3\xBCnchen\xC3.de", options, {}));
  const Json json = Parse(text);  // nlohmann rejects invalid UTF-8 when parsing
  ExpectValidDomainObject(json);
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(json["ldhName"], "example" + replacement + ".de");
  // One bad byte gives one replacement character, and the text around it is kept.
  EXPECT_EQ((*EntityWithRole(json, "registrant"))["vcardArray"][1][1][3],
            "Erika " + replacement + " Mustermann");
  // The stray byte after the date makes it unreadable, so the registration event is missing. It is
  // not repaired into 2009-03-14.
  EXPECT_FALSE(json.contains("events") && json["events"][0]["eventAction"] == "registration");

  // Error texts and the options reach these two responses by other paths than the record does, so
  // they are tried separately.
  ASSERT_NO_THROW(text = ErrorResponse(404, "Not \xFF Found", "no \xC3 record", options));
  EXPECT_EQ(Parse(text)["title"], "Not " + replacement + " Found");
  ASSERT_NO_THROW(text = HelpResponse(options));
  Parse(text);
}

TEST(RdapResponseTest, ErrorResponse) {
  const Json json = Parse(ErrorResponse(
      501, "Not Implemented", "This server answers domain lookups only.\nSorry.", kOptions));
  EXPECT_EQ(json["rdapConformance"], Json::parse(R"(["rdap_level_0"])"));
  // Tested apart from the value so that a code written as the string "501" or as a floating-point
  // number fails with a clear message.
  EXPECT_TRUE(json["errorCode"].is_number_integer());
  EXPECT_EQ(json["errorCode"], 501);
  EXPECT_EQ(json["title"], "Not Implemented");
  // The newline in the text splits it into two array elements, as it does in the notices.
  EXPECT_EQ(json["description"],
            Json::parse(R"(["This server answers domain lookups only.", "Sorry."])"));
  EXPECT_EQ(json["notices"], Domain(SampleRecord(Record::Source::kDatabase))["notices"]);

  // An empty title or description is left out, not written as "", and without options there are no
  // notices.
  const Json bare = Parse(ErrorResponse(404, "", "", RdapOptions{}));
  EXPECT_EQ(bare, Json::parse(R"({"rdapConformance": ["rdap_level_0"], "errorCode": 404})"));
}

TEST(RdapResponseTest, HelpResponse) {
  const Json bare = Parse(HelpResponse(RdapOptions{}));
  // What the help response uses, as every response: no redacted member.
  EXPECT_EQ(bare["rdapConformance"], Json::parse(R"(["rdap_level_0"])"));
  ASSERT_TRUE(bare["notices"].is_array());
  // With default options there is neither a terms text nor a disclaimer, so the single notice is
  // the one that describes the queries.
  ASSERT_EQ(bare["notices"].size(), 1u);
  const Json& queries = bare["notices"][0];
  ASSERT_TRUE(queries["description"].is_array());
  EXPECT_NE(queries["description"][0].get<std::string>().find("domain/"), std::string::npos);

  const Json json = Parse(HelpResponse(kOptions));
  // The query notice comes first, followed by terms and disclaimer from the options: 1 + 2 = 3.
  // The first one must be equal in both responses, so it does not depend on the options.
  ASSERT_EQ(json["notices"].size(), 3u);
  EXPECT_EQ(json["notices"][0], queries);
  EXPECT_EQ(json["notices"][1]["title"], "Terms of Use");
  EXPECT_EQ(json["notices"][2]["description"],
            Json::parse(R"(["First line.", "Second line.", "Third line."])"));
}

RdapOptions Gtld() {
  // Copies kOptions, so a comparison with a plain response shows the effect of the profile and the
  // terms URL alone.
  RdapOptions options = kOptions;
  options.profile = RdapProfile::kGtld;
  options.terms_url = "https://registry.example/terms";
  return options;
}

// A link's "value" is the URL asked for; its href, its rel and its type.
Json ExpectedLink(std::string_view rel, std::string_view href, std::string_view type = "") {
  Json link = {{"value", kFill.request_url}, {"rel", rel}, {"href", href}};
  // Left out when empty, because an expected member "type": "" would not equal a link that has no
  // type. The terms link is such a link; the glossary and help links have one.
  if (!type.empty()) link["type"] = type;
  return link;
}

// Under the gTLD profile: its identifiers on every response, the terms
// notice linked to RdapTermsUrl on every response, the two notices of its
// own on domain responses, the country name left for the cc parameter.
TEST(RdapResponseTest, GtldProfile) {
  const Json terms = {
      {"title", "Terms of Use"},
      {"description", {"Use of this data is subject to the terms of use."}},
      {"links", {ExpectedLink("terms-of-service", "https://registry.example/terms")}}};
  // Taken from a response without the profile: the disclaimer has to be the same with it.
  const Json disclaimer = Domain(SampleRecord(Record::Source::kDatabase))["notices"][1];
  const Json status_codes = {
      {"title", "Status Codes"},
      {"description",
       {"For more information on domain status codes, please visit https://icann.org/epp"}},
      {"links", {ExpectedLink("glossary", "https://icann.org/epp", "text/html")}}};
  const Json inaccuracy = {
      {"title", "RDDS Inaccuracy Complaint Form"},
      {"description", {"URL of the ICANN RDDS Inaccuracy Complaint Form: https://icann.org/wicf"}},
      {"links", {ExpectedLink("help", "https://icann.org/wicf", "text/html")}}};
  const Json profile = Json::array({"rdap_level_0", "icann_rdap_response_profile_1",
                                    "icann_rdap_technical_implementation_guide_1"});

  // Not const, since Redact changes it later in the test. The responses that need the full values
  // have to be built before that.
  Record record = SampleRecord(Record::Source::kConfigFile);
  const Json json = Domain(record, "example.de", "", Gtld());
  EXPECT_EQ(json["rdapConformance"], profile);
  EXPECT_EQ(json["notices"], Json::array({terms, disclaimer, status_codes, inaccuracy}));
  const Json& registrant = *EntityWithRole(json, "registrant");
  // The fifth property, after version, fn, gender and org. The country is now in the cc parameter
  // alone, and its place at the end of the address is kept as "".
  EXPECT_EQ(registrant["vcardArray"][1][4], Json::parse(R"(["adr", {"cc": "DE"}, "text",
      ["", "", ["Heidestraße 17", "Hinterhaus links"], "Köln-Porz", "Nordrhein-Westfalen",
       "51147", ""]])"));
  // Apart from these, the object is the one without the profile.
  Json plain = Domain(record);
  for (Json* object : {&plain, const_cast<Json*>(&json)}) {
    object->erase("rdapConformance");
    object->erase("notices");
    for (Json& entity : (*object)["entities"]) {
      for (Json& property : entity["vcardArray"][1])
        if (property[0] == "adr") property[3][6] = "";
    }
  }
  EXPECT_EQ(json, plain);

  // Redacted: "redacted" in its place among the identifiers.
  const std::vector<size_t> redacted = Redact(record, Enabled());
  // The profile's identifiers follow "redacted", so the order of the list is part of what is
  // compared.
  const Json redacted_json = Domain(record, "example.de", "", Gtld(), redacted);
  EXPECT_EQ(redacted_json["rdapConformance"],
            Json::parse(R"(["rdap_level_0", "redacted", "icann_rdap_response_profile_1",
                "icann_rdap_technical_implementation_guide_1"])"));

  // Errors and help: the identifiers and the terms, not the domain's notices.
  const Json error = Parse(ErrorResponse(404, "Not Found", "", Gtld()));
  // No redaction is involved here, so the list is the same as for the plain domain response.
  EXPECT_EQ(error["rdapConformance"], profile);
  EXPECT_EQ(error["notices"], Json::array({terms, disclaimer}));
  const Json help = Parse(HelpResponse(Gtld()));
  EXPECT_EQ(help["rdapConformance"], profile);
  EXPECT_EQ(help["notices"].size(), 3u);
  EXPECT_EQ(help["notices"][1], terms);

  // Without a terms text the notice still says where the terms are; the
  // link needs no profile.
  RdapOptions no_text = kOptions;
  // Starts from kOptions, without the gTLD profile. An empty terms text together with a URL must
  // still give a notice, with a sentence built around that URL.
  no_text.notice = "";
  no_text.terms_url = "https://registry.example/terms";
  const Json linked = Parse(ErrorResponse(400, "Bad Request", "", no_text));
  EXPECT_EQ(linked["rdapConformance"], Json::parse(R"(["rdap_level_0"])"));
  EXPECT_EQ(
      linked["notices"][0]["description"],
      Json::parse(
          R"(["Use of this service is subject to the terms of service at https://registry.example/terms."])"));
  EXPECT_EQ(linked["notices"][0]["links"], terms["links"]);
}

// With a contact URI (RedactEmailText), a redacted e-mail gives way to it;
// without, it is only left out.
TEST(RdapResponseTest, ContactUriReplacesARedactedEmail) {
  Record record = SampleRecord(Record::Source::kDatabase);
  // Gives the third contact an e-mail too, so that all three roles have one that can be replaced.
  record.values[Index(Contact::kTech, ContactField::kName)] = "Tina Technik";
  record.values[Index(Contact::kTech, ContactField::kEmail)] = "tina@example.de";
  // Rendered from the full record without a contact URI, so the old e-mail paths can be tested
  // against it. It has to come before Redact changes the record.
  const Json unredacted = Domain(record);
  const std::vector<size_t> redacted = Redact(record, Enabled("https://example.de/form"));
  RdapOptions options = kOptions;
  // Set to the same address as the policy text. The response takes the URI from here and not from
  // the value that Redact left in the record.
  options.contact_uri = "https://example.de/form";
  const Json json = Domain(record, "example.de", "", options, redacted);
  ExpectRedactedMember(json, unredacted, redacted, "contact URI");
  for (const char* role : {"registrant", "administrative", "technical"}) {
    const Json& properties = (*EntityWithRole(json, role))["vcardArray"][1];
    // The URI is the last property, in the place where the e-mail stood.
    EXPECT_EQ(properties.back(),
              Json::parse(R"(["contact-uri", {}, "uri", "https://example.de/form"])"))
        << role;
  }
  size_t replaced = 0;
  // A comparison counts as 1 or 0 in the sum, which gives the number of entries with this method.
  for (const Json& entry : json["redacted"]) replaced += entry["method"] == "replacementValue";
  EXPECT_EQ(replaced, 3u);
  // An empty e-mail was not redacted: nothing takes its place.
  Record no_email = SampleRecord(Record::Source::kDatabase);
  no_email.values[Index(Contact::kRegistrant, ContactField::kEmail)] = "";
  const std::vector<size_t> none = Redact(no_email, Enabled("https://example.de/form"));
  // The options still carry the contact URI here. What keeps it out of the registrant's card is
  // that the e-mail's index is not in the list.
  const Json without = Domain(no_email, "example.de", "", options, none);
  for (const Json& property : (*EntityWithRole(without, "registrant"))["vcardArray"][1])
    EXPECT_NE(property[0], "contact-uri") << property;
}

// The values that differ per request go in as the body is sent: any URL as
// a JSON string, the data's time or, when not known, the time of the fill.
// A stored value that looks like the room left for them stays a value.
// The registry's data in a domain response, and what sets the profile,
// the store and the paging apart.
TEST(RdapResponseTest, RegistryDataNameserverEntityAndSearchObjects) {
  // The data is held by shared_ptr, as the record points to it instead of holding a copy. A Record
  // without it, as in the tests above, renders from its values alone.
  auto registrar = std::make_shared<Registrar>();
  registrar->handle = "R1";
  registrar->name = "Registrar";
  registrar->iana_id = "9999";
  registrar->rdap_url = "https://rdap.registrar.example";
  auto registry = std::make_shared<RegistryDomain>();
  registry->handle = "D1";
  // Covers four cases: "ok" becomes "active", "pendingDelete" becomes "pending delete", an unknown
  // word is dropped, and "OK" adds no second "active". Two entries are left of the four.
  registry->status = {"ok", "pendingDelete", "notAStatus", "OK"};
  registry->registrar = registrar;
  registry->name_servers_known = true;
  // One server with an address of each family. The response sorts them into separate v4 and v6
  // lists, and "linked" is shown as "associated".
  registry->name_servers = {
      {"ns1.example.de", {"ns1.example.de", ""}, "H1", {"linked"}, {"192.0.2.1", "2001:db8::1"}}};
  registry->ds = {{1, 13, 2, "AB"}};
  registry->dnssec_known = true;
  // The values of a database record have no name servers, so the one in the response can come from
  // the registry data only.
  Record record = SampleRecord(Record::Source::kDatabase);
  record.registry = registry;
  const Json domain =
      Json::parse(FillResponse(DomainResponse(record, "example.de", "", kOptions, {}), kFill));
  EXPECT_EQ(domain["handle"], "D1");
  EXPECT_EQ(domain["status"], Json::array({"active", "pending delete"}));
  EXPECT_EQ(domain["nameservers"][0]["ipAddresses"],
            Json::parse(R"({"v4":["192.0.2.1"],"v6":["2001:db8::1"]})"));
  EXPECT_EQ(domain["nameservers"][0]["status"], Json::array({"associated"}));
  EXPECT_EQ(domain["secureDNS"]["delegationSigned"], true);
  // The second link, after the self link, leads to the registrar's own server. The stored URL has
  // no slash at its end, so one is put in before "domain/".
  EXPECT_EQ(domain["links"][1]["href"], "https://rdap.registrar.example/domain/example.de");
  EXPECT_EQ(domain["entities"].back()["handle"], "R1");
  RdapOptions gtld = kOptions;
  gtld.profile = RdapProfile::kGtld;
  const Json profiled =
      Json::parse(FillResponse(DomainResponse(record, "example.de", "", gtld, {}), kFill));
  // The same registrar is shown by its own handle R1 without the profile and by its iana_id with
  // it.
  EXPECT_EQ(profiled["entities"].back()["handle"], "9999");
  // A file record has no word on DNSSEC.
  Record file = SampleRecord(Record::Source::kConfigFile);
  // Sets a handle and leaves the rest at its defaults, dnssec_known among them. Not knowing must
  // not be reported as unsigned, so the whole member is left out.
  auto file_registry = std::make_shared<RegistryDomain>();
  file_registry->handle = "F1";
  file.registry = file_registry;
  EXPECT_FALSE(
      Json::parse(FillResponse(DomainResponse(file, "example.de", "", kOptions, {}), kFill))
          .contains("secureDNS"));
  // The cache key sees every change of the registry data.
  std::string key, other_key;
  AppendRegistryKey(*registry, &key);
  // Copies the object, not the pointer. Changing it through a second pointer to the same data
  // would also change `registry`, which the lines below still use.
  auto other = std::make_shared<RegistryDomain>(*registry);
  // Takes away one address deep inside the data. If the key overlooked it, a cached response could
  // go on showing the old address.
  other->name_servers[0].addresses.pop_back();
  AppendRegistryKey(*other, &other_key);
  EXPECT_NE(key, other_key);

  const Json ns =
      Json::parse(FillResponse(NameserverResponse(registry->name_servers[0], kOptions), kFill));
  EXPECT_EQ(ns["rdapConformance"], Json::array({"rdap_level_0"}));
  EXPECT_EQ(ns["links"][0]["href"], "https://rdap.example/nameserver/ns1.example.de");
  const Json entity = Json::parse(FillResponse(EntityResponse(*registrar, kOptions), kFill));
  EXPECT_EQ(entity["links"][0]["href"], "https://rdap.example/entity/R1");
  // The registrar object carries the time of the data as its first event, filled in from kFill as
  // in a domain response.
  EXPECT_EQ(entity["events"][0]["eventDate"], kFillDate);

  // A hit holds what a short entry of the result list needs: both forms of the name, a handle and
  // the status words, which are translated as they are for a full domain object.
  SearchHit hit;
  hit.name = {"xn--bcher-kva.de", "bücher.de"};
  hit.handle = "D2";
  hit.status = {"serverHold"};
  const std::vector<SearchHit> hits = {hit};
  const std::string next =
      "https://rdap.example/" + SearchPagePath(SearchKind::kDomainsByName, "bü*", "c-1");
  // The path builder escapes the pattern: the two bytes of 'ü' become %C3%BC and the star %2A. The
  // cursor is appended as a second parameter, so following the link repeats the same search from
  // there.
  EXPECT_EQ(next, "https://rdap.example/domains?name=b%C3%BC%2A&cursor=c-1");
  const Json page = Json::parse(
      FillResponse(SearchResponse(SearchKind::kDomainsByName, hits, next, false, kOptions), kFill));
  // "paging" is announced because a next link was passed. The last page, built below with an empty
  // one, has neither the identifier nor the metadata.
  EXPECT_EQ(page["rdapConformance"], Json::array({"rdap_level_0", "paging"}));
  EXPECT_EQ(page["paging_metadata"]["links"][0]["href"], next);
  // The self link of a hit has the hit's own address as href, while its value is the URL of the
  // request, here the one from kFill.
  EXPECT_EQ(page["domainSearchResults"][0],
            Json::parse(R"({"objectClassName":"domain","handle":"D2",
              "ldhName":"xn--bcher-kva.de","unicodeName":"bücher.de","status":["server hold"],
              "links":[{"value":"https://rdap.example/domain/Example.DE.","rel":"self",
              "href":"https://rdap.example/domain/xn--bcher-kva.de",
              "type":"application/rdap+json"}]})"));
  const Json last = Json::parse(
      FillResponse(SearchResponse(SearchKind::kNameserversByIp, {}, "", false, kOptions), kFill));
  EXPECT_EQ(last["rdapConformance"], Json::array({"rdap_level_0"}));
  // A search without hits gives an empty array under the name that fits the kind of search. The
  // member must be there even so.
  EXPECT_EQ(last["nameserverSearchResults"], Json::array());
  EXPECT_FALSE(last.contains("paging_metadata"));
}

TEST(RdapResponseTest, FillPutsTheRequestAndTheDataTimeIn) {
  Record record = SampleRecord(Record::Source::kDatabase);
  // Imitates one of the marks that hold the place of a per-request value. As stored data it must
  // come back unchanged and must not be replaced by the URL.
  const std::string placeholder = std::string("\x01U0\x01");
  record.values[Index(Contact::kRegistrant, ContactField::kName)] = placeholder;
  // The literal is split because 'D' is a hex digit: "\x01D0" in one piece would be read as a
  // single, longer escape.
  record.values[Index(Contact::kRegistrant, ContactField::kCity)] = std::string(
      "\x01"
      "D0\x01");
  const std::string body = DomainResponse(record, "example.de", "", Gtld(), {});
  // JSON forbids raw control characters, so a body that was sent without the fill would be noticed
  // by the first parser that reads it.
  EXPECT_THROW(Json::parse(body), Json::parse_error);  // not JSON before it is filled

  // Has quotes and a backslash, both of which must be escaped inside a JSON string. Pasted in as
  // it is, this URL would end the string early and break the body.
  const std::string url = "https://rdap.example/domain/\"quoted\"\\";
  // The time in the response is cut to whole seconds, so it can lie up to a second before the
  // moment of the call. Going back one second keeps the lower bound from failing by chance.
  const auto before = std::chrono::system_clock::now() - 1s;
  // An empty data time means the age of the data is not known, and the clock at the moment of the
  // fill is used instead.
  const Json json = Json::parse(FillResponse(body, {url, {}}));
  EXPECT_EQ(json["links"][0]["value"], url);
  // The URL belongs in several places of one body: the profile's notices have links of their own,
  // and each of them needs the same value.
  for (const Json& notice : json["notices"]) {
    for (const Json& link : notice.value("links", Json::array())) EXPECT_EQ(link["value"], url);
  }
  const std::string date = json["events"].back()["eventDate"];
  // Compares text. That works because both sides have the same fixed-width form in UTC, in which
  // alphabetical order is the order in time.
  EXPECT_GE(date, Rfc3339Utc(before));
  EXPECT_LE(date, Rfc3339Utc(std::chrono::system_clock::now()));
  const Json& registrant = *EntityWithRole(json, "registrant");
  // The value of fn, the second property. The next check reads the city: the fifth property is the
  // address, and its fourth component is the city.
  EXPECT_EQ(registrant["vcardArray"][1][1][3], placeholder);
  EXPECT_EQ(registrant["vcardArray"][1][4][3][3],
            "\x01"
            "D0\x01");
  // A body with no room is sent as it is.
  EXPECT_EQ(FillResponse("{}", kFill), "{}");
}
}  // namespace
}  // namespace vireod
