#include "rdap/rdap_response.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/text.h"
#include "lookup/idn.h"
#include "lookup/record_layout.h"
#include "rdap/rdap_date.h"

namespace vireod {
namespace {

// Members keep the order they are added in: easier to read for people.
using Json = nlohmann::ordered_json;

constexpr std::string_view kRdapMediaType = "application/rdap+json";

std::string Serialize(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What a body leaves room for, by the letter that marks it.
enum class Room : char { kRequestUrl = 'U', kDataAsOf = 'D' };
// Serialized JSON never holds this byte raw (a string holds it escaped): a
// room is the byte and the room's letter, filled with a JSON string.
constexpr char kRoomMark = '\x01';

// The rooms of one body as it is built: a placeholder string goes where a
// value will, and Seal turns each placeholder, quotes and all, into its
// mark. A stored value equal to a placeholder would be sealed as well:
// Seal then finds more than were placed and fails, and the body is built
// again with the placeholders of the next attempt.
class Rooms {
 public:
  explicit Rooms(unsigned attempt) : attempt_(attempt) {}

  Json Place(Room room) {
    ++placed_;
    return Placeholder(room);
  }

  // False when the text holds another count of placeholders than were placed.
  bool Seal(std::string* text) const {
    if (placed_ == 0) return true;
    struct Found {
      size_t at, size;
      Room room;
    };
    std::vector<Found> found;
    for (const Room room : {Room::kRequestUrl, Room::kDataAsOf}) {
      const std::string serialized = Serialize(Json(Placeholder(room)));
      for (size_t at = text->find(serialized); at != std::string::npos;
           at = text->find(serialized, at + serialized.size())) {
        found.push_back({at, serialized.size(), room});
      }
    }
    if (found.size() != placed_) return false;
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.at < b.at; });
    std::string sealed;
    sealed.reserve(text->size());
    size_t from = 0;
    for (const Found& f : found) {
      sealed.append(*text, from, f.at - from);
      sealed += kRoomMark;
      sealed += static_cast<char>(f.room);
      from = f.at + f.size;
    }
    sealed.append(*text, from);
    *text = std::move(sealed);
    return true;
  }

 private:
  std::string Placeholder(Room room) const {
    return std::string(1, kRoomMark) + static_cast<char>(room) + std::to_string(attempt_) +
           kRoomMark;
  }

  const unsigned attempt_;
  size_t placed_ = 0;
};

// The body `build(rooms)` makes, sealed. Each stored value equals the
// placeholder of one attempt at most, so a later attempt always seals.
template <typename Build>
std::string Sealed(const Build& build) {
  for (unsigned attempt = 0;; ++attempt) {
    Rooms rooms(attempt);
    std::string text = Serialize(build(rooms));
    if (rooms.Seal(&text)) return text;
  }
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The lines of a notice text; blank lines separate nothing in a JSON array.
Json Lines(std::string_view text) {
  Json lines = Json::array();
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!TrimBlanks(line).empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// A link whose "value" is the URL the client asked for.
Json Link(Rooms& rooms, std::string_view rel, std::string_view href,
          std::string_view type = std::string_view()) {
  Json link = {{"value", rooms.Place(Room::kRequestUrl)}, {"rel", rel}, {"href", href}};
  if (!type.empty()) link["type"] = type;
  return link;
}

Json Notice(std::string_view title, Json description) {
  return Json{{"title", title}, {"description", std::move(description)}};
}

// The server's notices: the terms (RdapNotice, linked to RdapTermsUrl) and
// the disclaimer; on a domain response under the gTLD profile, the
// profile's own two after them, in its words.
Json Notices(const RdapOptions& options, Rooms& rooms, bool domain) {
  Json notices = Json::array();
  Json terms = Lines(options.notice);
  if (terms.empty() && !options.terms_url.empty()) {
    terms.push_back("Use of this service is subject to the terms of service at " +
                    std::string(options.terms_url) + ".");
  }
  if (!terms.empty()) {
    Json notice = Notice("Terms of Use", std::move(terms));
    if (!options.terms_url.empty())
      notice["links"] = Json::array({Link(rooms, "terms-of-service", options.terms_url)});
    notices.push_back(std::move(notice));
  }
  Json disclaimer = Lines(options.disclaimer);
  if (!disclaimer.empty()) notices.push_back(Notice("Disclaimer", std::move(disclaimer)));
  if (domain && options.profile == RdapProfile::kGtld) {
    Json status_codes = Notice(
        "Status Codes", Json::array({"For more information on domain status codes, please visit "
                                     "https://icann.org/epp"}));
    status_codes["links"] =
        Json::array({Link(rooms, "glossary", "https://icann.org/epp", "text/html")});
    notices.push_back(std::move(status_codes));
    Json inaccuracy = Notice(
        "RDDS Inaccuracy Complaint Form",
        Json::array({"URL of the ICANN RDDS Inaccuracy Complaint Form: https://icann.org/wicf"}));
    inaccuracy["links"] = Json::array({Link(rooms, "help", "https://icann.org/wicf", "text/html")});
    notices.push_back(std::move(inaccuracy));
  }
  return notices;
}

void AddNotices(Json& response, const RdapOptions& options, Rooms& rooms, bool domain) {
  Json notices = Notices(options, rooms, domain);
  if (!notices.empty()) response["notices"] = std::move(notices);
}

// What the response uses: RDAP itself, RFC 9537's redacted member when it
// has one, RFC 8977's paging_metadata when it has that, and the profile it
// is held to.
Json Conformance(const RdapOptions& options, bool redacted, bool paging = false) {
  Json conformance = Json::array({"rdap_level_0"});
  if (redacted) conformance.push_back("redacted");
  if (paging) conformance.push_back("paging");
  if (options.profile == RdapProfile::kGtld) {
    conformance.push_back(kResponseProfileConformance);
    conformance.push_back(kImplementationGuideConformance);
  }
  return conformance;
}

// A path segment with everything but RFC 3986 pchar characters escaped.
std::string PercentEncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

// The vCard GENDER sex component (RFC 6350), or nullopt when the stored
// text is none of the known words.
std::optional<std::string> VcardGender(std::string_view stored) {
  const std::string gender = AsciiLower(TrimBlanks(stored));
  if (gender == "m" || gender == "male") return "M";
  if (gender == "f" || gender == "female") return "F";
  if (gender == "o" || gender == "other") return "O";
  if (gender == "n" || gender == "none") return "N";
  if (gender == "u" || gender == "unknown") return "U";
  return std::nullopt;
}

// RFC 3966 phonedigit characters, with blanks and '/' as '-'; nullopt when
// `text` has anything else or no digit at all.
std::optional<std::string> PhoneDigits(std::string_view text) {
  std::string out;
  bool digit = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
      out += c;
    } else if (c == '-' || c == '.' || c == '(' || c == ')') {
      out += c;
    } else if (c == ' ' || c == '/') {
      out += '-';
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return out;
}

// A TEL property value: a "tel:" URI when the number is a global number
// ("+" and digits), else the stored text as it is.
std::pair<std::string, std::string> TelValue(std::string_view number, std::string_view ext) {
  number = TrimBlanks(number);
  ext = TrimBlanks(ext);
  std::optional<std::string> digits, ext_digits;
  if (!number.empty() && number.front() == '+') digits = PhoneDigits(number.substr(1));
  if (!ext.empty()) ext_digits = PhoneDigits(ext);
  if (digits && (ext.empty() || ext_digits)) {
    std::string uri = "tel:+" + *digits;
    if (ext_digits) uri += ";ext=" + *ext_digits;
    return {"uri", std::move(uri)};
  }
  std::string text(number);
  if (!ext.empty()) text += " ext. " + std::string(ext);
  return {"text", std::move(text)};
}

// The RDAP status values of EPP status words, in order, each once; words
// that are no EPP status are left out.
Json StatusValues(const std::vector<std::string>& epp) {
  Json values = Json::array();
  for (const std::string& word : epp) {
    const std::optional<std::string_view> value = RdapStatus(word);
    if (!value) continue;
    if (std::find(values.begin(), values.end(), Json(*value)) == values.end())
      values.push_back(*value);
  }
  return values;
}

// `base_url` (ending in '/') with `path` after it; empty without a base.
std::string UrlOf(std::string_view base_url, std::string_view path) {
  if (base_url.empty()) return {};
  std::string url(base_url);
  if (url.back() != '/') url += '/';
  url += path;
  return url;
}

// A name server object: names, handle and status when known, glue.
Json NameserverObject(const Nameserver& nameserver, const RdapOptions& options, Rooms& rooms,
                      bool self_link) {
  Json object = {{"objectClassName", "nameserver"}};
  if (!nameserver.handle.empty()) object["handle"] = nameserver.handle;
  object["ldhName"] = nameserver.name.ldh;
  if (!nameserver.name.unicode.empty()) object["unicodeName"] = nameserver.name.unicode;
  Json status = StatusValues(nameserver.status);
  if (!status.empty()) object["status"] = std::move(status);
  Json v4 = Json::array(), v6 = Json::array();
  for (const std::string& address : nameserver.addresses)
    (address.find(':') == std::string::npos ? v4 : v6).push_back(address);
  if (!v4.empty() || !v6.empty()) object["ipAddresses"] = {{"v4", v4}, {"v6", v6}};
  if (self_link && !options.base_url.empty()) {
    object["links"] = Json::array(
        {Link(rooms, "self",
              UrlOf(options.base_url, "nameserver/" + PercentEncodeSegment(nameserver.name.ldh)),
              kRdapMediaType)});
  }
  return object;
}

// The registrar's handle as a response shows it: under the gTLD profile
// its IANA ID, where it has one.
const std::string& ShownHandle(const Registrar& registrar, const RdapOptions& options) {
  if (options.profile == RdapProfile::kGtld && !registrar.iana_id.empty()) return registrar.iana_id;
  return registrar.handle;
}

Json EntitySelfLink(const Registrar& registrar, const RdapOptions& options, Rooms& rooms) {
  return Link(rooms, "self",
              UrlOf(options.base_url, "entity/" + PercentEncodeSegment(registrar.handle)),
              kRdapMediaType);
}

// A registrar entity: handle, IANA ID, name and web address, its abuse
// contact, and links to itself and to its own RDAP service.
Json RegistrarEntity(const Registrar& registrar, const RdapOptions& options, Rooms& rooms) {
  Json entity = {{"objectClassName", "entity"}};
  if (const std::string& handle = ShownHandle(registrar, options); !handle.empty())
    entity["handle"] = handle;
  entity["roles"] = Json::array({"registrar"});
  if (!registrar.iana_id.empty()) {
    entity["publicIds"] =
        Json::array({{{"type", "IANA Registrar ID"}, {"identifier", registrar.iana_id}}});
  }
  Json properties = Json::array();
  properties.push_back({"version", Json::object(), "text", "4.0"});
  properties.push_back({"fn", Json::object(), "text", registrar.name});
  if (!registrar.url.empty()) properties.push_back({"url", Json::object(), "uri", registrar.url});
  entity["vcardArray"] = {"vcard", std::move(properties)};
  if (!registrar.abuse_email.empty() || !registrar.abuse_phone.empty()) {
    Json abuse = Json::array();
    abuse.push_back({"version", Json::object(), "text", "4.0"});
    abuse.push_back({"fn", Json::object(), "text", ""});
    if (!registrar.abuse_phone.empty()) {
      auto [value_type, value] = TelValue(registrar.abuse_phone, "");
      abuse.push_back({"tel", {{"type", "voice"}}, value_type, value});
    }
    if (!registrar.abuse_email.empty())
      abuse.push_back({"email", Json::object(), "text", registrar.abuse_email});
    entity["entities"] = Json::array({{{"objectClassName", "entity"},
                                       {"roles", Json::array({"abuse"})},
                                       {"vcardArray", {"vcard", std::move(abuse)}}}});
  }
  Json links = Json::array();
  if (!options.base_url.empty() && !registrar.handle.empty())
    links.push_back(EntitySelfLink(registrar, options, rooms));
  if (!registrar.rdap_url.empty())
    links.push_back(Link(rooms, "related", registrar.rdap_url, kRdapMediaType));
  if (!links.empty()) entity["links"] = std::move(links);
  return entity;
}

// The "last update of RDAP database" event, filled in as the response is
// sent.
Json LastUpdateEvent(Rooms& rooms) {
  return {{"eventAction", "last update of RDAP database"},
          {"eventDate", rooms.Place(Room::kDataAsOf)}};
}

constexpr std::array<std::string_view, kContactCount> kRoles = {"registrant", "administrative",
                                                                "technical"};
constexpr std::array<std::string_view, kContactCount> kRoleNames = {"Registrant", "Administrative",
                                                                    "Technical"};
constexpr std::array<std::string_view, kContactFieldCount> kContactFieldNames = {
    "Name",        "Gender",  "Organization", "Street 1",  "Street 2", "City",    "State/Province",
    "Postal Code", "Country", "Phone",        "Phone Ext", "Fax",      "Fax Ext", "Email"};

// How a redaction is named: by a name the IANA registry of redacted names
// holds (the gTLD profile's), as "type", or in this server's own words, as
// "description".
struct RedactionName {
  std::string text;
  bool registered = false;
};

// The registered name of a contact field, or empty: the registry names the
// registrant's and, of the tech contact, the name, phone and e-mail.
std::string_view RegisteredName(Contact contact, ContactField field) {
  using F = ContactField;
  if (contact == Contact::kRegistrant) {
    switch (field) {
      case F::kName:
        return "Registrant Name";
      case F::kOrganisation:
        return "Registrant Organization";
      case F::kStreet1:
      case F::kStreet2:
        return "Registrant Street";
      case F::kCity:
        return "Registrant City";
      case F::kPostalCode:
        return "Registrant Postal Code";
      case F::kPhone:
        return "Registrant Phone";
      case F::kPhoneExt:
        return "Registrant Phone Ext";
      case F::kFax:
        return "Registrant Fax";
      case F::kFaxExt:
        return "Registrant Fax Ext";
      case F::kEmail:
        return "Registrant Email";
      default:
        return {};
    }
  }
  if (contact == Contact::kTech) {
    switch (field) {
      case F::kName:
        return "Tech Name";
      case F::kPhone:
        return "Tech Phone";
      case F::kPhoneExt:
        return "Tech Phone Ext";
      case F::kEmail:
        return "Tech Email";
      default:
        return {};
    }
  }
  return {};
}

// A country as stored, as an ISO 3166-1 alpha-2 code for the ADR's cc
// parameter (RFC 8605): two ASCII letters between optional blanks.
std::optional<std::string> CountryCode(std::string_view stored) {
  const std::string_view text = TrimBlanks(stored);
  if (text.size() != 2) return std::nullopt;
  std::string code;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    code += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  return code;
}

struct DateEvent {
  size_t index;
  std::string_view action;
  std::string_view redacted_name;
};
constexpr DateEvent kDateEvents[] = {
    {kCreatedField, "registration", "Registration Date"},
    {kUpdatedField, "last changed", "Last Changed Date"},
    {kExpireField, "expiration", "Expiration Date"},
};

// Builds the domain object; collects the "redacted" entries (RFC 9537) in
// record field order as it goes. One builder builds one object.
class DomainBuilder {
 public:
  DomainBuilder(const Record& record, const std::vector<size_t>& redacted,
                const RdapOptions& options, Rooms& rooms)
      : record_(record), options_(options), rooms_(rooms), redacted_(kConfigFileFieldCount, false) {
    for (const size_t i : redacted) {
      if (i != kDomainNameField && i < redacted_.size()) redacted_[i] = true;
    }
  }

  Json Build(std::string_view ldh_name, std::string_view unicode_name) {
    Json events = Events();
    Json entities = Json::array();
    for (size_t c = 0; c < kContactCount; ++c) {
      std::optional<Json> entity = Entity(static_cast<Contact>(c));
      if (entity) entities.push_back(std::move(*entity));
    }
    const RegistryDomain* registry = record_.registry.get();
    const Registrar* registrar = registry != nullptr ? registry->registrar.get() : nullptr;
    if (registrar != nullptr) entities.push_back(RegistrarEntity(*registrar, options_, rooms_));
    // The store's list of name servers when it has one, else the record's.
    Json nameservers = registry != nullptr && registry->name_servers_known
                           ? RegistryNameservers(*registry)
                           : Nameservers();

    Json response = {{"rdapConformance", Conformance(options_, !redactions_.empty())},
                     {"objectClassName", "domain"}};
    if (registry != nullptr && !registry->handle.empty()) response["handle"] = registry->handle;
    response["ldhName"] = ldh_name;
    if (!unicode_name.empty()) response["unicodeName"] = unicode_name;
    Json links = Json::array();
    if (!options_.base_url.empty()) {
      // The href is the name's own URL, the value the one the client asked for.
      links.push_back(Link(rooms_, "self",
                           UrlOf(options_.base_url, "domain/" + PercentEncodeSegment(ldh_name)),
                           kRdapMediaType));
    }
    if (registrar != nullptr && !registrar->rdap_url.empty()) {
      // The registrar's own record of the name.
      links.push_back(Link(rooms_, "related",
                           UrlOf(registrar->rdap_url, "domain/" + PercentEncodeSegment(ldh_name)),
                           kRdapMediaType));
    }
    if (!links.empty()) response["links"] = std::move(links);
    if (registry != nullptr) {
      Json status = StatusValues(registry->status);
      if (!status.empty()) response["status"] = std::move(status);
    }
    if (!events.empty()) response["events"] = std::move(events);
    if (!entities.empty()) response["entities"] = std::move(entities);
    if (!nameservers.empty()) response["nameservers"] = std::move(nameservers);
    // Whether the delegation is signed is the database's tables' to say; a
    // file record has no word on it.
    if (registry != nullptr && registry->dnssec_known) response["secureDNS"] = SecureDns(*registry);
    if (!options_.port43.empty()) response["port43"] = options_.port43;
    AddNotices(response, options_, rooms_, true);
    if (!redactions_.empty()) response["redacted"] = std::move(redactions_);
    return response;
  }

 private:
  std::string_view Value(size_t i) const {
    return i < record_.values.size() ? std::string_view(record_.values[i]) : std::string_view();
  }
  bool Redacted(size_t i) const { return redacted_[i]; }
  bool Present(size_t i) const { return !Redacted(i) && !Value(i).empty(); }

  static Json Name(RedactionName name) {
    Json json = Json::object();
    json[name.registered ? "type" : "description"] = std::move(name.text);
    return json;
  }

  // `path` is a prePath for "removal", else a postPath; empty: none (a
  // removed field that had no place in the response either).
  void AddRedaction(RedactionName name, std::string_view method, std::string path) {
    Json entry = {{"name", Name(std::move(name))}};
    if (!path.empty()) {
      entry[method == "removal" ? "prePath" : "postPath"] = std::move(path);
      entry["pathLang"] = "jsonpath";
    }
    entry["method"] = method;
    entry["reason"] = {{"description", "Server policy"}};
    redactions_.push_back(std::move(entry));
  }

  Json Events() {
    Json events = Json::array();
    for (const DateEvent& event : kDateEvents) {
      if (Redacted(event.index)) {
        AddRedaction({std::string(event.redacted_name)}, "removal",
                     "$.events[?(@.eventAction=='" + std::string(event.action) + "')]");
        continue;
      }
      // An empty or unreadable date leaves its event out: never an invalid date.
      const std::optional<std::string> date = ToRfc3339Utc(Value(event.index));
      if (date) events.push_back({{"eventAction", event.action}, {"eventDate", *date}});
    }
    // How recent the data is, filled in as the response is sent.
    events.push_back({{"eventAction", "last update of RDAP database"},
                      {"eventDate", rooms_.Place(Room::kDataAsOf)}});
    return events;
  }

  std::optional<Json> Entity(Contact contact) {
    const auto index = [contact](ContactField field) { return ContactFieldIndex(contact, field); };
    bool any = false;
    for (size_t f = 0; f < kContactFieldCount; ++f) {
      const size_t i = index(static_cast<ContactField>(f));
      any = any || Present(i) || Redacted(i);
    }
    if (!any) return std::nullopt;

    const size_t c = static_cast<size_t>(contact);
    const std::string vcard =
        "$.entities[?(@.roles[0]=='" + std::string(kRoles[c]) + "')].vcardArray[1]";
    const auto name = [contact, c](ContactField field) {
      const std::string_view registered = RegisteredName(contact, field);
      if (!registered.empty()) return RedactionName{std::string(registered), true};
      return RedactionName{std::string(kRoleNames[c]) + " " +
                           std::string(kContactFieldNames[static_cast<size_t>(field)])};
    };
    const auto text_property = [this, &name, &vcard, &index](Json& properties, ContactField field,
                                                             std::string_view property) {
      const size_t i = index(field);
      if (Present(i)) properties.push_back({property, Json::object(), "text", Value(i)});
      if (Redacted(i)) {
        AddRedaction(name(field), "removal", vcard + "[?(@[0]=='" + std::string(property) + "')]");
      }
    };

    Json properties = Json::array();
    properties.push_back({"version", Json::object(), "text", "4.0"});
    // vCard requires FN; with no name (or a redacted one) its value is empty.
    const size_t name_index = index(ContactField::kName);
    properties.push_back(
        {"fn", Json::object(), "text", Present(name_index) ? Value(name_index) : ""});
    if (Redacted(name_index)) {
      AddRedaction(name(ContactField::kName), "emptyValue", vcard + "[?(@[0]=='fn')][3]");
    }
    const size_t gender_index = index(ContactField::kGender);
    if (Present(gender_index)) {
      const std::optional<std::string> gender = VcardGender(Value(gender_index));
      if (gender) properties.push_back({"gender", Json::object(), "text", *gender});
    }
    if (Redacted(gender_index)) {
      AddRedaction(name(ContactField::kGender), "removal", vcard + "[?(@[0]=='gender')]");
    }
    text_property(properties, ContactField::kOrganisation, "org");
    Address(properties, vcard, name, index);
    Telephone(properties, vcard, name, index, ContactField::kPhone, ContactField::kPhoneExt,
              "voice");
    Telephone(properties, vcard, name, index, ContactField::kFax, ContactField::kFaxExt, "fax");
    Email(properties, vcard, name, index);

    return Json{{"objectClassName", "entity"},
                {"roles", {kRoles[c]}},
                {"vcardArray", {"vcard", std::move(properties)}}};
  }

  // The structured ADR value (RFC 7095): post office box, extended address,
  // street, locality, region, postal code, country. Two street lines make
  // the street component an array. A redacted component stays as "" so the
  // positions keep their meaning.
  template <typename NameFn, typename IndexFn>
  void Address(Json& properties, const std::string& vcard, const NameFn& name,
               const IndexFn& index) {
    const ContactField parts[] = {ContactField::kStreet1,    ContactField::kStreet2,
                                  ContactField::kCity,       ContactField::kState,
                                  ContactField::kPostalCode, ContactField::kCountry};
    bool any = false;
    for (const ContactField part : parts)
      any = any || Present(index(part)) || Redacted(index(part));
    if (!any) return;

    const auto component = [this, &index](ContactField field) {
      return Present(index(field)) ? std::string(Value(index(field))) : std::string();
    };
    std::vector<ContactField> street_lines;
    for (const ContactField line : {ContactField::kStreet1, ContactField::kStreet2}) {
      if (Present(index(line)) || Redacted(index(line))) street_lines.push_back(line);
    }
    Json street;
    if (street_lines.size() == 2) {
      street = {component(street_lines[0]), component(street_lines[1])};
    } else {
      street = street_lines.empty() ? std::string() : component(street_lines[0]);
    }
    // A country given as its code goes in the cc parameter too, for the
    // clients that read it; the gTLD profile wants the name empty then.
    std::string country = component(ContactField::kCountry);
    Json parameters = Json::object();
    if (const std::optional<std::string> code = CountryCode(country)) {
      parameters["cc"] = *code;
      if (options_.profile == RdapProfile::kGtld) country.clear();
    }
    properties.push_back({"adr",
                          std::move(parameters),
                          "text",
                          {"", "", std::move(street), component(ContactField::kCity),
                           component(ContactField::kState), component(ContactField::kPostalCode),
                           std::move(country)}});

    const std::string adr = vcard + "[?(@[0]=='adr')][3]";
    for (size_t k = 0; k < street_lines.size(); ++k) {
      if (!Redacted(index(street_lines[k]))) continue;
      AddRedaction(name(street_lines[k]), "emptyValue",
                   adr + (street_lines.size() == 2 ? "[2][" + std::to_string(k) + "]" : "[2]"));
    }
    const std::pair<ContactField, int> positions[] = {{ContactField::kCity, 3},
                                                      {ContactField::kState, 4},
                                                      {ContactField::kPostalCode, 5},
                                                      {ContactField::kCountry, 6}};
    for (const auto& [field, position] : positions) {
      if (Redacted(index(field))) {
        AddRedaction(name(field), "emptyValue", adr + "[" + std::to_string(position) + "]");
      }
    }
  }

  // The e-mail; where redaction took it away, the contact URI in its place
  // when there is one (the gTLD profile's "replacementValue"), else nothing.
  template <typename NameFn, typename IndexFn>
  void Email(Json& properties, const std::string& vcard, const NameFn& name, const IndexFn& index) {
    const size_t email = index(ContactField::kEmail);
    if (Present(email)) properties.push_back({"email", Json::object(), "text", Value(email)});
    if (!Redacted(email)) return;
    const std::string email_path = vcard + "[?(@[0]=='email')]";
    if (options_.contact_uri.empty()) {
      AddRedaction(name(ContactField::kEmail), "removal", email_path);
      return;
    }
    properties.push_back({"contact-uri", Json::object(), "uri", options_.contact_uri});
    Json entry = {{"name", Name(name(ContactField::kEmail))},
                  {"prePath", email_path},
                  {"replacementPath", vcard + "[?(@[0]=='contact-uri')]"},
                  {"pathLang", "jsonpath"},
                  {"method", "replacementValue"},
                  {"reason", {{"description", "Server policy"}}}};
    redactions_.push_back(std::move(entry));
  }

  // A TEL property of `type` ("voice" or "fax"); an extension without a
  // number is not shown.
  template <typename NameFn, typename IndexFn>
  void Telephone(Json& properties, const std::string& vcard, const NameFn& name,
                 const IndexFn& index, ContactField number_field, ContactField ext_field,
                 std::string_view type) {
    const size_t number = index(number_field), ext = index(ext_field);
    const std::string tel = vcard + "[?(@[1].type=='" + std::string(type) + "')]";
    if (Present(number)) {
      auto [value_type, value] = TelValue(Value(number), Present(ext) ? Value(ext) : "");
      properties.push_back({"tel", {{"type", type}}, value_type, value});
    }
    if (Redacted(number)) AddRedaction(name(number_field), "removal", tel);
    if (Redacted(ext)) {
      // With the number shown, only the extension part of its value is gone;
      // with no number at all, the extension had no place to be shown.
      if (Present(number)) {
        AddRedaction(name(ext_field), "partialValue", tel + "[3]");
      } else {
        AddRedaction(name(ext_field), "removal", Redacted(number) ? tel : std::string());
      }
    }
  }

  Json Nameservers() {
    Json nameservers = Json::array();
    size_t position = 0;  // in the unredacted array
    const size_t end = std::min(record_.values.size(), kConfigFileFieldCount);
    for (size_t i = kFirstNameServerField; i < end; ++i) {
      if (Redacted(i)) {
        AddRedaction({"Name Server"}, "removal",
                     "$.nameservers[" + std::to_string(position++) + "]");
        continue;
      }
      if (!Present(i)) continue;
      const std::string_view stored = TrimBlanks(Value(i));
      Json nameserver = {{"objectClassName", "nameserver"}};
      if (IsAscii(stored)) {
        // An ASCII name is shown even when an "xn--" label in it is not
        // valid IDNA2008; only a valid one also gets its Unicode form.
        nameserver["ldhName"] = AsciiLower(stored);
      } else {
        const std::optional<std::string> ascii = ToALabel(stored);
        if (!ascii) continue;  // no LDH form to show
        nameserver["ldhName"] = *ascii;
      }
      if (HasALabel(stored) || !IsAscii(stored)) {
        const std::optional<std::string> unicode = ToULabel(stored);
        if (unicode) nameserver["unicodeName"] = *unicode;
      }
      nameservers.push_back(std::move(nameserver));
      ++position;
    }
    return nameservers;
  }

  Json RegistryNameservers(const RegistryDomain& registry) {
    Json nameservers = Json::array();
    for (const Nameserver& nameserver : registry.name_servers) {
      if (nameserver.name.ldh.empty()) continue;  // no LDH form to show
      nameservers.push_back(NameserverObject(nameserver, options_, rooms_, false));
    }
    return nameservers;
  }

  static Json SecureDns(const RegistryDomain& registry) {
    Json secure = {{"delegationSigned", registry.delegation_signed || !registry.ds.empty()}};
    if (!registry.ds.empty()) {
      Json ds_data = Json::array();
      for (const DsRecord& ds : registry.ds) {
        ds_data.push_back({{"keyTag", ds.key_tag},
                           {"algorithm", ds.algorithm},
                           {"digest", ds.digest},
                           {"digestType", ds.digest_type}});
      }
      secure["dsData"] = std::move(ds_data);
    }
    return secure;
  }

  const Record& record_;
  const RdapOptions& options_;
  Rooms& rooms_;
  std::vector<bool> redacted_;
  Json redactions_ = Json::array();
};

}  // namespace

std::string DomainResponse(const Record& record, std::string_view ldh_name,
                           std::string_view unicode_name, const RdapOptions& options,
                           const std::vector<size_t>& redacted) {
  return Sealed([&](Rooms& rooms) {
    return DomainBuilder(record, redacted, options, rooms).Build(ldh_name, unicode_name);
  });
}

void AppendRegistryKey(const RegistryDomain& registry, std::string* key) {
  const auto add = [key](std::string_view text) {
    *key += text;
    *key += '\0';
  };
  const auto add_all = [&add](const std::vector<std::string>& texts) {
    add(std::to_string(texts.size()));
    for (const std::string& text : texts) add(text);
  };
  add(registry.handle);
  add_all(registry.status);
  add(registry.registrar_handle);
  if (const Registrar* r = registry.registrar.get()) {
    for (const std::string* text : {&r->handle, &r->name, &r->iana_id, &r->url, &r->rdap_url,
                                    &r->whois_server, &r->abuse_email, &r->abuse_phone})
      add(*text);
  } else {
    add("-");
  }
  add(registry.delegation_signed ? "1" : "0");
  add(registry.dnssec_known ? "1" : "0");
  add(registry.name_servers_known ? std::to_string(registry.name_servers.size()) : "-");
  for (const Nameserver& ns : registry.name_servers) {
    add(ns.stored);
    add(ns.handle);
    add_all(ns.status);
    add_all(ns.addresses);
  }
  add(std::to_string(registry.ds.size()));
  for (const DsRecord& ds : registry.ds) {
    add(std::to_string(ds.key_tag) + " " + std::to_string(ds.algorithm) + " " +
        std::to_string(ds.digest_type));
    add(ds.digest);
  }
}

std::string NameserverResponse(const Nameserver& nameserver, const RdapOptions& options) {
  return Sealed([&](Rooms& rooms) {
    Json response = {{"rdapConformance", Conformance(options, false)}};
    Json object = NameserverObject(nameserver, options, rooms, true);
    for (auto member = object.begin(); member != object.end(); ++member)
      response[member.key()] = std::move(member.value());
    response["events"] = Json::array({LastUpdateEvent(rooms)});
    if (!options.port43.empty()) response["port43"] = options.port43;
    AddNotices(response, options, rooms, false);
    return response;
  });
}

std::string EntityResponse(const Registrar& registrar, const RdapOptions& options) {
  return Sealed([&](Rooms& rooms) {
    Json response = {{"rdapConformance", Conformance(options, false)}};
    Json object = RegistrarEntity(registrar, options, rooms);
    for (auto member = object.begin(); member != object.end(); ++member)
      response[member.key()] = std::move(member.value());
    response["events"] = Json::array({LastUpdateEvent(rooms)});
    if (!options.port43.empty()) response["port43"] = options.port43;
    AddNotices(response, options, rooms, false);
    return response;
  });
}

namespace {

// A query-string value: every byte but unreserved ones escaped.
std::string PercentEncodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

// One object of a search result: its name, handle, status and self link.
Json HitObject(SearchKind kind, const SearchHit& hit, const RdapOptions& options, Rooms& rooms) {
  if (kind == SearchKind::kEntitiesByFn) {
    if (!hit.registrar) return nullptr;
    const Registrar& registrar = *hit.registrar;
    Json entity = {{"objectClassName", "entity"}};
    if (const std::string& handle = ShownHandle(registrar, options); !handle.empty())
      entity["handle"] = handle;
    entity["roles"] = Json::array({"registrar"});
    entity["vcardArray"] = {"vcard", Json::array({{"version", Json::object(), "text", "4.0"},
                                                  {"fn", Json::object(), "text", registrar.name}})};
    if (!options.base_url.empty() && !registrar.handle.empty())
      entity["links"] = Json::array({EntitySelfLink(registrar, options, rooms)});
    return entity;
  }
  const bool domain = kind == SearchKind::kDomainsByName ||
                      kind == SearchKind::kDomainsByNsLdhName || kind == SearchKind::kDomainsByNsIp;
  Json object = {{"objectClassName", domain ? "domain" : "nameserver"}};
  if (!hit.handle.empty()) object["handle"] = hit.handle;
  object["ldhName"] = hit.name.ldh;
  if (!hit.name.unicode.empty()) object["unicodeName"] = hit.name.unicode;
  Json status = StatusValues(hit.status);
  if (!status.empty()) object["status"] = std::move(status);
  if (!options.base_url.empty()) {
    const std::string path =
        std::string(domain ? "domain/" : "nameserver/") + PercentEncodeSegment(hit.name.ldh);
    object["links"] =
        Json::array({Link(rooms, "self", UrlOf(options.base_url, path), kRdapMediaType)});
  }
  return object;
}

}  // namespace

std::string SearchPagePath(SearchKind kind, std::string_view pattern, std::string_view cursor) {
  std::string path(SearchParameter(kind));
  path += PercentEncodeQueryValue(pattern);
  if (!cursor.empty()) path += "&cursor=" + PercentEncodeQueryValue(cursor);
  return path;
}

std::string SearchResponse(SearchKind kind, const std::vector<SearchHit>& hits,
                           std::string_view next_href, bool paged, const RdapOptions& options) {
  return Sealed([&](Rooms& rooms) {
    const bool paging = paged || !next_href.empty();
    Json response = {{"rdapConformance", Conformance(options, false, paging)}};
    Json results = Json::array();
    for (const SearchHit& hit : hits) {
      Json object = HitObject(kind, hit, options, rooms);
      if (!object.is_null()) results.push_back(std::move(object));
    }
    const char* member =
        kind == SearchKind::kEntitiesByFn ? "entitySearchResults"
        : kind == SearchKind::kNameserversByName || kind == SearchKind::kNameserversByIp
            ? "nameserverSearchResults"
            : "domainSearchResults";
    const size_t count = results.size();
    response[member] = std::move(results);
    if (paging) {
      Json metadata = {{"pageSize", count}};
      if (!next_href.empty())
        metadata["links"] = Json::array({Link(rooms, "next", next_href, kRdapMediaType)});
      response["paging_metadata"] = std::move(metadata);
    }
    if (!options.port43.empty()) response["port43"] = options.port43;
    AddNotices(response, options, rooms, false);
    return response;
  });
}

std::string ErrorResponse(int status, std::string_view title, std::string_view description,
                          const RdapOptions& options) {
  return Sealed([&](Rooms& rooms) {
    Json response = {{"rdapConformance", Conformance(options, false)}};
    AddNotices(response, options, rooms, false);
    response["errorCode"] = status;
    if (!title.empty()) response["title"] = title;
    Json lines = Lines(description);
    if (!lines.empty()) response["description"] = std::move(lines);
    return response;
  });
}

std::string HelpResponse(const RdapOptions& options) {
  return Sealed([&](Rooms& rooms) {
    Json notices = Json::array({Notice(
        "Queries",
        Json::array({"domain/<domain name>: the registration of a domain name, in A-label or "
                     "U-label form.",
                     "nameserver/<host name>: a name server, with its addresses.",
                     "entity/<handle>: a registrar, by its handle.",
                     "domains?name=, domains?nsLdhName=, domains?nsIp=, nameservers?name=, "
                     "nameservers?ip=, entities?fn=: searches, where this server offers them; "
                     "a name pattern may end in '*' after two characters or more.",
                     "help: this text."}))});
    for (Json& notice : Notices(options, rooms, false)) notices.push_back(std::move(notice));
    return Json{{"rdapConformance", Conformance(options, false)}, {"notices", std::move(notices)}};
  });
}

std::string FillResponse(std::string_view body, const RdapFill& fill) {
  size_t mark = body.find(kRoomMark);
  if (mark == std::string_view::npos) return std::string(body);
  // Most URLs need no escape: the serializer only for those that do.
  const bool plain = std::all_of(fill.request_url.begin(), fill.request_url.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  const std::string url =
      plain ? '"' + std::string(fill.request_url) + '"' : Serialize(Json(fill.request_url));
  std::string date;  // made when a room asks for it
  std::string out;
  out.reserve(body.size() + 4 * url.size());
  size_t from = 0;
  for (; mark != std::string_view::npos && mark + 1 < body.size();
       mark = body.find(kRoomMark, from)) {
    out.append(body, from, mark - from);
    if (static_cast<Room>(body[mark + 1]) == Room::kRequestUrl) {
      out += url;
    } else {
      if (date.empty()) {
        const auto as_of = fill.data_as_of == std::chrono::system_clock::time_point{}
                               ? std::chrono::system_clock::now()
                               : fill.data_as_of;
        date = '"' + Rfc3339Utc(as_of) + '"';
      }
      out += date;
    }
    from = mark + 2;
  }
  out.append(body.substr(std::min(from, body.size())));
  return out;
}

}  // namespace vireod
