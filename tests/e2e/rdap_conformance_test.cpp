// The built binary's RDAP held to the public documents, over HTTPS with a
// certificate the test makes: every response type validated against JSON
// Schemas of our own (RFC 9083, RFC 9537, RFC 7095), then the gTLD RDAP
// Profile's checks (its Response Profile, RP, and Technical Implementation
// Guide, TIG, 2024 editions; a few of the 2019 ones the 2024 collection
// keeps), each named by its section, against the case that shows it.
// Records from the file; the database case is DatabaseTest's, the checks
// that need the registry tables RegistryRdapTest's (e2e/registry_test.cpp).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/rdap_conformance.h"
#include "support/json_path.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

using Json = nlohmann::json;

// The checks below lean on these records. example.com gives two street lines and three telephone
// numbers (registrant voice and fax, tech voice). One IDN record has the country "de", the other
// the word "Germany", which is no two-letter code. The literals break after \xBC because a hex
// escape takes in every hex digit that follows it, and the "c" of "cher" is one.
const char* kSections =
    "[example.com]\nCreated = 1995-08-14 04:00:00\nUpdated = 2024-08-14\nExpire = 2030-08-13\n"
    "rName = Jane Doe\nrGender = f\nrOrg = Example Org\nrStreet1 = 1 Main St\n"
    "rStreet2 = Suite 2\nrCity = Springfield\nrState = IL\nrZip = 62701\nrCountry = US\n"
    "rPhone = +1.5555550100\nrPhoneExt = 12\nrFax = +1.5555550101\nrFaxExt = 3\n"
    "rEmail = jane@example.com\n"
    "aName = Admin\naCountry = DE\naEmail = admin@example.com\n"
    "tName = Tech\ntPhone = +1.5555550102\ntEmail = tech@example.com\n"
    "ns1 = ns1.example.com\nns2 = ns.b\xC3\xBC"
    "cher.test\n"
    "[b\xC3\xBC"
    "cher.test]\nCreated = 2001-01-01\nrName = Unicode Name\nrCountry = de\n"
    "[xn--mnchen-3ya.test]\nCreated = 2002-02-02\nrName = A-label Name\nrCountry = Germany\n";

// Used twice, as RdapTermsUrl in the gtld server's configuration and as the href the TIG 3.3 check
// looks for, so the two can't drift apart.
constexpr const char* kTerms = "https://registry.example/terms";
// Given to the gtld server as RedactEmailText. The redacting server has no such key, so there the
// e-mail has to vanish without a contact-uri in its place.
constexpr const char* kContact = "https://registry.example/contact";

// One request of the case list and its answer.
struct Case {
  // More than a label: checks select cases by this exact text, and some cut it at the colon to get
  // the server, so the part before the colon must match the names used in the test.
  std::string name;    // "<server>: <what>"
  std::string method;  // GET or HEAD
  // Kept exactly as sent, escapes and letter case included, because link checks compare each
  // link's "value" with it.
  std::string url;     // as asked
  std::string schema;  // empty: no body to validate
  int status = 0;
  Http http;
  // A body that isn't JSON leaves a discarded value here, which is neither null nor an object.
  Json json;  // the body, parsed; null when there is none
};

// Asks every question first and keeps the answers, so that one validator run and one table of
// checks can read them all afterwards. The key pair is shared by the whole suite, while the cases
// belong to a single test, since GoogleTest builds a new fixture object for each.
class RdapConformanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    // The certificate is self-signed, so cert.pem serves both as the server's certificate and as
    // the CA file that Ask() hands to curl.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -keyout " +
        keys_->File("key.pem") + " -out " + keys_->File("cert.pem") + " >/dev/null 2>&1";
    // A fatal assertion returns from this function only; it is checked here so that a missing or
    // failing openssl shows up as such, not as servers that won't start.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // A server over HTTPS with `keys` besides; its RDAP port in *rdap.
  static std::unique_ptr<Server> Start(const std::string& keys, uint16_t* rdap) {
    // Two ports are needed: this one goes to DaemonConfig and to Server, the other is for RDAP and
    // is handed back to the caller, who needs it for every URL.
    const uint16_t port = FreePort();
    *rdap = FreePort();
    // The extra keys come last, directly after a line break. Callers end each key with a newline
    // of its own.
    return std::make_unique<Server>(
        DaemonConfig(port,
                     "RdapPort = " + std::to_string(*rdap) +
                         "\nRdapBind = 127.0.0.1\nRdapCertificate = " + keys_->File("cert.pem") +
                         "\nRdapKey = " + keys_->File("key.pem") +
                         "\nWhoisHost = whois.example\nDisclaimer = No bulk queries.\n" + keys,
                     kSections),
        port);
  }

  // Asks `path` of the server on `rdap` and keeps the answer as `name`.
  Case& Ask(uint16_t rdap, const std::string& name, const std::string& path,
            const std::string& schema, int status, const std::string& method = "GET") {
    // Positional initialisation: the order has to follow the members of Case, with the last two
    // braces standing for the answer and its JSON.
    Case c{name, method, "https://127.0.0.1:" + std::to_string(rdap) + path, schema, status,
           {},   {}};
    // With -I curl sends HEAD, so the body stays empty and the JSON null.
    c.http = Curl("--cacert " + keys_->File("cert.pem") + (method == "HEAD" ? " -I" : "") + " '" +
                  c.url + "'");
    // The false turns off parse exceptions. A malformed body gives a discarded value, which the
    // is_object() assertion in the test then reports along with the body.
    if (!c.http.body.empty()) c.json = Json::parse(c.http.body, nullptr, false);
    cases_.push_back(std::move(c));
    // The reference holds only until the next call, since a growing vector may move its elements.
    // Use it at once, as the 429 loop does, or look the case up later with Find().
    return cases_.back();
  }

  // The cases every server answers.
  void AskTheCommonCases(uint16_t rdap, const std::string& server) {
    // The nine requests below stay well under the "none" server's RateLimit of 30. Adding many
    // more here could bring on the 429 before its turn.
    Ask(rdap, server + ": found", "/domain/example.com", "domain", 200);
    // Mixed case and a trailing dot: the self link check expects this to lead back to plain
    // example.com.
    Ask(rdap, server + ": found as typed", "/domain/EXAMPLE.Com.", "domain", 200);
    // %C3%BC is the UTF-8 form of ü. This record is stored by its A-label and asked for by its
    // U-label; the next request does the reverse with the other IDN record.
    Ask(rdap, server + ": IDN by U-label", "/domain/m%C3%BCnchen.test", "domain", 200);
    Ask(rdap, server + ": IDN by A-label", "/domain/xn--bcher-kva.test", "domain", 200);
    Ask(rdap, server + ": 404", "/domain/not-a-domain.invalid", "error", 404);
    // %2F is an escaped slash, so it is part of the name and not a path separator.
    Ask(rdap, server + ": 400", "/domain/bad%2Fname", "error", 400);
    Ask(rdap, server + ": 501", "/ip/192.0.2.1", "error", 501);
    Ask(rdap, server + ": help", "/help", "help", 200);
    // The empty schema goes with the missing body: HEAD cases are left out of the schema run.
    Ask(rdap, server + ": HEAD", "/domain/example.com", "", 200, "HEAD");
  }

  const Case& Find(const std::string& name) const {
    // The first match wins, so case names should stay distinct; a second case of the same name
    // would be out of reach of the checks.
    for (const Case& c : cases_)
      if (c.name == name) return c;
    // A misspelt name in the check table therefore fails the test instead of skipping the check.
    // The empty case returned after it is static, so the reference stays good.
    ADD_FAILURE() << "no case " << name;
    static const Case kNone;
    return kNone;
  }

  static TempDir* keys_;
  // In the order asked. The 429 loop relies on that when it drops the last one.
  std::vector<Case> cases_;
};
TempDir* RdapConformanceTest::keys_ = nullptr;

// The array `member` of `json`, or an empty one: a view, never a copy, so
// that pointers into it stay good.
const Json& Member(const Json& json, const std::string& member) {
  // Static so that the reference returned for a missing member outlives the call. Both branches
  // below are const lvalues; a temporary in either would make the expression a copy and leave
  // callers with dangling pointers.
  static const Json kEmpty = Json::array();
  return json.is_object() && json.contains(member) ? json.at(member) : kEmpty;
}

// The vCard properties of the entity with `role`.
const Json& Properties(const Json& json, const std::string& role) {
  // Looks at the first role alone, so an entity that carries the role in second place isn't found.
  // A jCard is the word "vcard" followed by the list of properties, hence index 1.
  for (const Json& entity : Member(json, "entities"))
    if (entity.at("roles").at(0) == role) return entity.at("vcardArray").at(1);
  // A null value has no members, so this yields the shared static empty array and not a reference
  // to the temporary.
  return Member(Json(), "");
}

// A jCard property is an array of name, parameters, type and value, so index 0 is the name, 1 the
// parameters and 3 the value wherever these checks index one. Returns the first property of that
// name, or null, as a pointer into the given JSON.
const Json* Property(const Json& properties, const std::string& name) {
  for (const Json& property : properties)
    if (property[0] == name) return &property;
  return nullptr;
}

// The notice titled `title`, or null.
const Json* NoticeTitled(const Json& json, const std::string& title) {
  for (const Json& notice : Member(json, "notices"))
    if (notice.value("title", "") == title) return &notice;
  return nullptr;
}

// A notice titled `title` with exactly `description` and one link to `href`
// with `rel`, whose value is the URL the case asked for.
bool HasNotice(const Case& c, const std::string& title, const std::string& description,
               const std::string& rel, const std::string& href) {
  const Json* notice = NoticeTitled(c.json, title);
  // The whole description array is compared, so a second paragraph or a changed word fails.
  if (notice == nullptr || (*notice)["description"] != Json::array({description})) return false;
  // All three members must match on the same link; a right href on one link and a right value on
  // another don't add up. value() returns a copy, which lives as long as the loop.
  for (const Json& link : notice->value("links", Json::array()))
    if (link["rel"] == rel && link["href"] == href && link["value"] == c.url) return true;
  return false;
}

// The redaction named by the registered `type`, or null.
const Json* Redaction(const Json& json, const std::string& type) {
  // Names without a registered "type" compare as the empty string and are passed over.
  for (const Json& entry : Member(json, "redacted"))
    if (entry.at("name").value("type", "") == type) return &entry;
  return nullptr;
}

// A registered redaction by emptyValue whose postPath finds one empty value.
bool EmptiedAs(const Case& c, const std::string& type) {
  const Json* entry = Redaction(c.json, type);
  if (entry == nullptr || (*entry)["method"] != "emptyValue") return false;
  const std::vector<const Json*> found = Select(c.json, (*entry)["postPath"].get<std::string>());
  // The emptiness test comes first because all_of is true for an empty range: a postPath that
  // points at nothing would otherwise pass.
  return !found.empty() &&
         std::all_of(found.begin(), found.end(), [](const Json* value) { return *value == ""; });
}

// A registered redaction by removal whose prePath finds nothing any more.
bool RemovedAs(const Case& c, const std::string& type) {
  const Json* entry = Redaction(c.json, type);
  // RFC 9537 makes "removal" the default method, so an entry without "method" counts as one.
  if (entry == nullptr || entry->value("method", "removal") != "removal") return false;
  // prePath describes where the value stood before redaction, so in this answer it must select
  // nothing. An entry without a prePath is accepted on its type and method alone.
  return !entry->contains("prePath") ||
         Select(c.json, (*entry)["prePath"].get<std::string>()).empty();
}

// The e-mail gone and the contact URI in its place (replacementValue).
bool ReplacedByContactUri(const Case& c, const std::string& type, const std::string& role) {
  const Json* entry = Redaction(c.json, type);
  const Json& properties = Properties(c.json, role);
  if (entry == nullptr || (*entry)["method"] != "replacementValue") return false;
  // Checked on the contact itself first, independently of what the redaction entry claims.
  if (Property(properties, "email") != nullptr || Property(properties, "contact-uri") == nullptr)
    return false;
  // Then the entry's own paths must agree: the old place selects nothing, the replacement exactly
  // one value.
  return Select(c.json, (*entry)["prePath"].get<std::string>()).empty() &&
         Select(c.json, (*entry)["replacementPath"].get<std::string>()).size() == 1;
}

// The lookup uses the name as given, and callers pass it in lower case. A missing header gives an
// empty string, which fails the comparisons and which atoi reads as 0.
std::string Header(const Case& c, const std::string& name) {
  const auto header = c.http.headers.find(name);
  return header == c.http.headers.end() ? std::string() : header->second;
}

// A response without "events" counts as having none, while JSON that isn't an object makes value()
// throw, which the check loop turns into a failure.
bool HasEvent(const Json& json, const std::string& action) {
  for (const Json& event : json.value("events", Json::array()))
    if (event["eventAction"] == action) return true;
  return false;
}

// Membership only, in any position; the RFC 9083 4.1 check compares the whole array instead.
bool ConformanceHas(const Json& json, const std::string& identifier) {
  const Json conformance = json.value("rdapConformance", Json::array());
  return std::find(conformance.begin(), conformance.end(), identifier) != conformance.end();
}

TEST_F(RdapConformanceTest, EveryResponseTypeAndTheProfileChecks) {
  // none: RFC 9083 alone; the file is swapped for a directory near the end
  // (503) and the rate limit spent last (429).
  uint16_t none_port = 0, gtld_port = 0, redacting_port = 0;
  // The limit must be high enough for the common cases and the 503, yet low enough for the loop
  // further down to use up.
  const auto none = Start("RateLimit = 30\n", &none_port);
  const auto gtld = Start(std::string("RdapProfile = gtld\nRdapTermsUrl = ") + kTerms +
                              "\nRedactContacts = 1\nRedactEmailText = " + kContact + "\n",
                          &gtld_port);
  // Redaction without the profile and without a contact URI, to set against the gtld server, which
  // has both.
  const auto redacting = Start("RedactContacts = 1\n", &redacting_port);
  ASSERT_TRUE(none->started() && gtld->started() && redacting->started());
  // Each file's last change, as the 'last update of RDAP database' event gives it.
  std::map<std::string, std::string> changed;
  for (const auto& [name, server] : {std::pair{"none", none.get()}, std::pair{"gtld", gtld.get()},
                                     std::pair{"none, redacting", redacting.get()}}) {
    struct stat st {};
    ASSERT_EQ(stat(server->ConfigPath().c_str(), &st), 0);
    char date[32];
    tm utc{};
    // UTC and whole seconds, to match the event's date text exactly; local time would differ by
    // the zone's offset.
    gmtime_r(&st.st_mtime, &utc);
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    changed[name] = date;
  }

  AskTheCommonCases(none_port, "none");
  AskTheCommonCases(gtld_port, "gtld");
  Ask(redacting_port, "none, redacting: found", "/domain/example.com", "domain", 200);
  // Plain HTTP on the HTTPS port: no RDAP answer at all.
  const Http plain = Curl("'http://127.0.0.1:" + std::to_string(gtld_port) + "/help'");
  // The file cannot be read (no regular file): 503, never 404.
  std::filesystem::remove(none->ConfigPath());
  // The path still exists but can't be read as a file, which sets this case apart from a name that
  // isn't there.
  std::filesystem::create_directory(none->ConfigPath());
  Ask(none_port, "none: 503", "/domain/example.com", "error", 503);
  // Forty tries against a limit of 30. If none brings a 429, every try has been dropped and
  // Find("none: 429") fails the test later.
  for (int i = 0; i < 40; ++i) {
    // Reads the returned reference before the next Ask() or pop_back() can invalidate it.
    if (Ask(none_port, "none: 429", "/domain/example.com", "error", 429).http.status == 429) break;
    cases_.pop_back();  // a token was left: not yet the case
  }

  // Statuses and the headers every response has, then the schemas.
  std::vector<SchemaCase> schema_cases;
  for (const Case& c : cases_) {
    EXPECT_EQ(c.http.status, c.status) << c.name << "\n" << c.http.body;
    EXPECT_EQ(Header(c, "content-type"), "application/rdap+json") << c.name;
    if (c.method == "GET") {
      // Fatal, because the checks below index into these bodies as objects.
      ASSERT_TRUE(c.json.is_object()) << c.name << "\n" << c.http.body;
      schema_cases.push_back({c.name, c.schema, c.http.body});
    }
  }
  // One validator run covers all the bodies, and its errors come back by case name, with an empty
  // text for a valid one.
  for (const auto& [name, errors] : SchemaErrors(schema_cases))
    EXPECT_EQ(errors, "") << name << " does not match its schema";

  // The profile's checks, and what RFC 9083 asks that a schema cannot say.
  const std::string profile = "icann_rdap_response_profile_1";
  const std::string guide = "icann_rdap_technical_implementation_guide_1";
  // The found, error and help answers with a body. The HEAD case is missing since it has no JSON
  // to look into.
  const std::vector<std::string> gtld_all = {"gtld: found", "gtld: 404", "gtld: 400", "gtld: 501",
                                             "gtld: help"};
  using Holds = std::function<bool(const Case&)>;
  // One row for each requirement: a failure prints its section and expectation, and the predicate
  // runs on each case listed. The predicates capture locals by reference, which works because the
  // table is used within this same test.
  const struct Check {
    std::string section, expectation;
    std::vector<std::string> cases;
    Holds holds;
  } checks[] = {
      {"RP 1.3", "rdapConformance holds " + profile, gtld_all,
       [&](const Case& c) { return ConformanceHas(c.json, profile); }},
      {"TIG 1.3", "rdapConformance holds " + guide, gtld_all,
       [&](const Case& c) { return ConformanceHas(c.json, guide); }},
      {"RP 1.4",
       "every adr has an empty country name and the code in cc",
       {"gtld: found", "gtld: IDN by A-label"},
       [](const Case& c) {
         // Without this flag a response with no adr at all would pass.
         bool any = false;
         for (const Json& entity : c.json["entities"]) {
           for (const Json& property : entity["vcardArray"][1]) {
             if (property[0] != "adr") continue;
             any = true;
             // Index 3 is the adr value, and its component 6, the last of seven, is the country
             // name.
             if (property[3][6] != "" || !property[1].contains("cc")) return false;
           }
         }
         return any;
       }},
      {"TIG 1.4",
       "served over HTTPS only: plain HTTP on the port gets no RDAP answer",
       {"gtld: help"},
       [&](const Case&) { return plain.status == 0; }},
      {"TIG 1.6",
       "HEAD gets the status GET gets",
       {"gtld: HEAD", "none: HEAD"},
       [&](const Case& c) {
         // "gtld: HEAD" is cut at the colon to "gtld" and compared with "gtld: found", the GET of
         // the same URL on the same server.
         return c.http.body.empty() &&
                c.http.status == Find(c.name.substr(0, c.name.find(':')) + ": found").http.status;
       }},
      {"TIG 1.14",
       "Access-Control-Allow-Origin: * on every response",
       {"gtld: found", "gtld: 404", "gtld: 400", "gtld: 501", "gtld: help", "gtld: HEAD",
        "none: 503", "none: 429"},
       [](const Case& c) { return Header(c, "access-control-allow-origin") == "*"; }},
      {"TIG 3.3",
       "a notice links the terms of service (rel terms-of-service, an https href, the "
       "value the URL asked for)",
       gtld_all,
       [](const Case& c) {
         // rel, href and value have to meet in one link, though it may stand in any notice.
         for (const Json& notice : c.json["notices"])
           for (const Json& link : notice.value("links", Json::array()))
             if (link["rel"] == "terms-of-service" && link["href"] == kTerms &&
                 link["value"] == c.url)
               return true;
         return false;
       }},
      {"TIG 3.4",
       "/help answers 200 with an RDAP help response",
       {"gtld: help", "none: help"},
       [](const Case& c) { return c.http.status == 200 && c.json.contains("notices"); }},
      {"TIG 4.1 (2019)",
       "addresses are structured, several street lines an array",
       {"none: found"},
       [](const Case& c) {
         // Component 2 of the adr value is the street. rStreet1 and rStreet2 must arrive as an
         // array of two, in that order.
         const Json* adr = Property(Properties(c.json, "registrant"), "adr");
         return adr != nullptr && (*adr)[3][2] == Json::array({"1 Main St", "Suite 2"});
       }},
      {"TIG 7.1, 7.2 (2019)",
       "every tel has type voice or fax",
       {"none: found"},
       [](const Case& c) {
         size_t tels = 0;
         for (const Json& entity : c.json["entities"])
           for (const Json& property : entity["vcardArray"][1])
             if (property[0] == "tel") {
               ++tels;
               if (property[1]["type"] != "voice" && property[1]["type"] != "fax") return false;
             }
         // rPhone, rFax and tPhone of example.com make three. The exact count catches a lost
         // number as well as one sent twice, so it changes with the record.
         return tels == 3;
       }},
      {"RP 2.1",
       "ldhName for an A-label query, unicodeName for a U-label one",
       {"gtld: IDN by U-label", "gtld: IDN by A-label"},
       [](const Case& c) { return c.json.contains("ldhName") && c.json.contains("unicodeName"); }},
      {"RP 2.3.1.1",
       "a registration event",
       {"gtld: found"},
       [](const Case& c) { return HasEvent(c.json, "registration"); }},
      {"RP 2.3.1.2",
       "an expiration event",
       {"gtld: found"},
       [](const Case& c) { return HasEvent(c.json, "expiration"); }},
      {"RP 2.3.1.3",
       "a 'last update of RDAP database' event: the file's last change",
       {"gtld: found", "gtld: IDN by A-label", "none: found", "none, redacting: found"},
       [&](const Case& c) {
         // Takes the last event, so the order of events matters here: one added after it would
         // break this check.
         const Json& last = c.json["events"].back();
         return last["eventAction"] == "last update of RDAP database" &&
                last["eventDate"] == changed.at(c.name.substr(0, c.name.rfind(':')));
       }},
      {"RP 2.6.3",
       "the 'Status Codes' notice: its text, https://icann.org/epp (rel glossary), the "
       "value the URL asked for",
       {"gtld: found", "gtld: found as typed"},
       [](const Case& c) {
         // HasNotice() compares the text as a whole, so this must be the exact wording, joined
         // here from two literals.
         return HasNotice(c, "Status Codes",
                          "For more information on domain status codes, please visit "
                          "https://icann.org/epp",
                          "glossary", "https://icann.org/epp");
       }},
      {"RP 2.10",
       "the 'RDDS Inaccuracy Complaint Form' notice: its text, https://icann.org/wicf "
       "(rel help), the value the URL asked for",
       {"gtld: found", "gtld: IDN by U-label"},
       [](const Case& c) {
         return HasNotice(c, "RDDS Inaccuracy Complaint Form",
                          "URL of the ICANN RDDS Inaccuracy Complaint Form: https://icann.org/wicf",
                          "help", "https://icann.org/wicf");
       }},
      {"RP 2.11 (2019)",
       "/domain/not-a-domain.invalid answers 404",
       {"gtld: 404"},
       [](const Case& c) { return c.http.status == 404; }},
      {"RP 2.7.4.1",
       "registrant fn emptied: 'Registrant Name', emptyValue",
       {"gtld: found"},
       [](const Case& c) { return EmptiedAs(c, "Registrant Name"); }},
      {"RP 2.7.4.3",
       "registrant street emptied: 'Registrant Street', emptyValue",
       {"gtld: found"},
       [](const Case& c) { return EmptiedAs(c, "Registrant Street"); }},
      {"RP 2.7.4.4",
       "registrant city emptied: 'Registrant City', emptyValue",
       {"gtld: found"},
       [](const Case& c) { return EmptiedAs(c, "Registrant City"); }},
      {"RP 2.7.4.6",
       "registrant postal code emptied: 'Registrant Postal Code', emptyValue",
       {"gtld: found"},
       [](const Case& c) { return EmptiedAs(c, "Registrant Postal Code"); }},
      {"RP 2.7.4.8",
       "no voice tel: 'Registrant Phone', removal",
       {"gtld: found"},
       [](const Case& c) { return RemovedAs(c, "Registrant Phone"); }},
      {"RP 2.7.5.1",
       "'Registrant Phone Ext', removal",
       {"gtld: found"},
       [](const Case& c) { return RemovedAs(c, "Registrant Phone Ext"); }},
      {"RP 2.7.5.2",
       "'Registrant Fax', removal",
       {"gtld: found"},
       [](const Case& c) { return RemovedAs(c, "Registrant Fax"); }},
      {"RP 2.7.5.3",
       "'Registrant Fax Ext', removal",
       {"gtld: found"},
       [](const Case& c) { return RemovedAs(c, "Registrant Fax Ext"); }},
      {"RP 2.7.4.9",
       "'Registrant Email': replacementValue, a contact-uri and no email",
       {"gtld: found"},
       [](const Case& c) { return ReplacedByContactUri(c, "Registrant Email", "registrant"); }},
      {"RP 2.7.6.1",
       "tech fn emptied: 'Tech Name', emptyValue",
       {"gtld: found"},
       [](const Case& c) { return EmptiedAs(c, "Tech Name"); }},
      {"RP 2.7.6.2",
       "no voice tel: 'Tech Phone', removal",
       {"gtld: found"},
       [](const Case& c) { return RemovedAs(c, "Tech Phone"); }},
      {"RP 2.7.6.3",
       "'Tech Email': replacementValue, a contact-uri and no email",
       {"gtld: found"},
       [](const Case& c) { return ReplacedByContactUri(c, "Tech Email", "technical"); }},
      // RFC 9083 and this server's own rules, beside the profile.
      {"RFC 9083 4.2",
       "the self link: value the URL asked for, href the name's own URL",
       {"gtld: found as typed", "none: found as typed", "none: IDN by U-label"},
       [](const Case& c) {
         const Json& link = c.json["links"][0];
         // Keeps the URL through "/domain/", which is 8 characters long, and appends ldhName.
         // Asked for /domain/EXAMPLE.Com., the href must end in /domain/example.com; asked for
         // /domain/m%C3%BCnchen.test, in /domain/xn--mnchen-3ya.test.
         return link["value"] == c.url &&
                link["href"] == c.url.substr(0, c.url.find("/domain/") + 8) +
                                    c.json["ldhName"].get<std::string>();
       }},
      {"RFC 9083 4.1",
       "without the profile, rdapConformance is what the response uses",
       {"none: found", "none: help", "none: 404", "none, redacting: found"},
       [](const Case& c) {
         // Whether "redacted" is present decides what is expected, and the arrays must match in
         // full, so an unused extension in the list fails too.
         return c.json["rdapConformance"] == (c.json.contains("redacted")
                                                  ? Json::array({"rdap_level_0", "redacted"})
                                                  : Json::array({"rdap_level_0"}));
       }},
      {"RFC 8605",
       "without the profile, the adr keeps the country name, a code in cc too",
       {"none: found", "none: IDN by U-label"},
       [](const Case& c) {
         const Json* adr = Property(Properties(c.json, "registrant"), "adr");
         if (adr == nullptr) return false;
         const std::string country = (*adr)[3][6];
         // "US" must appear as the country name and as the only parameter, cc. "Germany" stays as
         // the name with no parameters at all. Any other country fails, which ties this check to
         // the two records its cases ask for.
         return country == "US" ? (*adr)[1] == Json{{"cc", "US"}}
                                : country == "Germany" && (*adr)[1] == Json::object();
       }},
      {"RFC 9537",
       "without the profile or a contact URI, a redacted e-mail is removed",
       {"none, redacting: found"},
       [](const Case& c) {
         // Both contacts' e-mails must be gone by removal. The registrant's missing contact-uri
         // shows that nothing was put in its place.
         return RemovedAs(c, "Registrant Email") && RemovedAs(c, "Tech Email") &&
                Property(Properties(c.json, "registrant"), "contact-uri") == nullptr;
       }},
      {"RFC 9083 6",
       "errorCode is the HTTP status",
       {"gtld: 404", "gtld: 400", "gtld: 501", "none: 503", "none: 429"},
       [](const Case& c) { return c.json["errorCode"] == c.http.status; }},
      {"RFC 6585 4",
       "429 says when to ask again (Retry-After)",
       {"none: 429"},
       [](const Case& c) { return std::atoi(Header(c, "retry-after").c_str()) >= 1; }},
  };
  for (const Check& check : checks) {
    for (const std::string& name : check.cases) {
      // For an unknown name this is the empty case, whose null JSON goes through the predicate
      // like any other.
      const Case& c = Find(name);
      if (c.json.is_discarded()) continue;  // reported above
      bool holds = false;
      std::string error;
      // Several predicates call at() or get(), which throw on unexpected JSON. Catching that here
      // fails this one check with the reason and lets the rest of the table run.
      try {
        holds = check.holds(c);
      } catch (const std::exception& e) {
        error = e.what();  // a member missing or of another type
      }
      // Not fatal, so a single run lists every requirement that fails, each with the request and
      // the body needed to see why.
      EXPECT_TRUE(holds) << check.section << ": " << check.expectation << "\n  fails on case '"
                         << name << "': " << c.method << " " << c.url << " " << error << "\n"
                         << c.http.body;
    }
  }
}

}  // namespace
}  // namespace vireod::testing
