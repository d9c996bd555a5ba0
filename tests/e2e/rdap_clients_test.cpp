// Real RDAP client libraries read the built binary's responses over HTTPS:
// rdapper and node-rdap (npm; tests/clients, installed by
// tools/install-deps.sh), each driven by tests/clients/read_rdap.mjs, which
// prints what the library made of every answer. Each library reads every
// name of every configuration in one Node run; the table below says what it
// must have understood.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kClients[] = {"rdapper", "node-rdap"};

// The records every configuration holds: an ASCII name with every contact
// and all ten name servers, a name stored by its U-label, one by its A-label.
const char* kSections =
    "[example.com]\nCreated = 1995-08-14 04:00:00\nUpdated = 2024-08-14\nExpire = 2030-08-13\n"
    "rName = Jane Doe\nrOrg = Example Org\nrStreet1 = 1 Main St\nrCity = Springfield\n"
    "rCountry = US\nrPhone = +1.5555550100\nrEmail = jane@example.com\n"
    "aName = Admin\naEmail = admin@example.com\ntName = Tech\ntEmail = tech@example.com\n"
    "ns1 = ns1.example.com\nns2 = ns2.example.com\nns3 = ns3.example.net\nns4 = ns4.example.net\n"
    "ns5 = ns5.example.org\nns6 = ns6.example.org\nns7 = ns7.example.com\nns8 = ns8.example.com\n"
    "ns9 = ns9.example.net\nns10 = ns10.example.net\n"
    "[b\xC3\xBC"
    "cher.test]\nCreated = 2001-01-01\nExpire = 2031-01-01\nrName = Unicode Name\n"
    "rEmail = u@example.com\nns1 = ns.b\xC3\xBC"
    "cher.test\n"
    "[xn--mnchen-3ya.test]\nCreated = 2002-02-02\nrName = A-label Name\nrEmail = a@example.com\n"
    "ns1 = ns1.example.com\n";

// A database domain with the registry's tables: name servers, status, the
// registrar, DNSSEC.
constexpr const char* kRegistryDatabase = "whois_registry_clients";
const char* kRegistryRows = R"sql(
INSERT INTO whois (domain_name, created, rname) VALUES ('signed.test', '2010-10-10', 'Owner');
INSERT INTO rdap_domain VALUES
  ('signed.test', 'D1-TEST', 'clientTransferProhibited serverDeleteProhibited', 'R1', 1);
INSERT INTO rdap_host VALUES ('ns1.signed.test', 'H1-TEST', 'ok'),
  ('ns2.other.test', 'H2-TEST', 'ok');
INSERT INTO rdap_host_address VALUES ('ns1.signed.test', '192.0.2.1');
INSERT INTO rdap_domain_host VALUES ('signed.test', 1, 'ns1.signed.test'),
  ('signed.test', 2, 'ns2.other.test');
INSERT INTO rdap_registrar VALUES ('R1', 'Example Registrar', 9999, 'https://registrar.example/',
  NULL, NULL, 'abuse@registrar.example', '+1.5555550100');
INSERT INTO rdap_ds VALUES ('signed.test', 12345, 13, 2, '2BB183AF5F22588179A53B0A98631FAD');
)sql";

// The configurations, by what they add to the Daemon section. "limited" has
// its one token spent before the clients ask; "registry" reads the
// database above.
const std::map<std::string, std::string> kServers = {
    {"plain", "WhoisHost = whois.example\n"},
    {"registry", MariaDb::DaemonKeys("", kRegistryDatabase)},
    {"gtld",
     "RdapProfile = gtld\nRdapTermsUrl = https://registry.example/terms\nRedactContacts = 1\n"
     "RedactEmailText = https://registry.example/contact\n"},
    {"limited", "RateLimit = 1\n"},
};

// One name asked of one configuration, and what each client must have read:
// `both` holds for both, `rdapper` and `node_rdap` for one of them (their own
// terms: rdapper calls the technical contact "tech" and gives phone numbers
// without "tel:"; rdapper drops handles). Each is JSON that the client's
// result must hold (see Holds; the driver's header lists the members).
struct ClientCase {
  std::string server;
  std::string name;  // as a user gives it to the library
  std::string both;
  std::string rdapper = "{}";
  std::string node_rdap = "{}";
};

const std::string kExampleCom = R"("ldhName": "example.com",
    "registration": "1995-08-14T04:00:00Z", "lastChanged": "2024-08-14T00:00:00Z",
    "expiration": "2030-08-13T00:00:00Z",
    "nameservers": ["ns1.example.com", "ns2.example.com", "ns3.example.net", "ns4.example.net",
                    "ns5.example.org", "ns6.example.org", "ns7.example.com", "ns8.example.com",
                    "ns9.example.net", "ns10.example.net"])";
const std::string kFound = R"({"outcome": "found", )" + kExampleCom + R"(,
    "port43": "whois.example",
    "contacts": {"registrant": {"name": "Jane Doe", "email": "jane@example.com",
                                "organization": "Example Org", "countryCode": "US"}},
    "redactions": []})";
const std::string kRedacted = R"({"outcome": "found", )" + kExampleCom + R"(,
    "contacts": {"registrant": {"name": null, "email": null, "phone": null,
                                "organization": "Example Org", "countryCode": "US"}},
    "redactions": ["Registrant Name", "Registrant Street", "Registrant City",
                   "Registrant Phone", "Registrant Email", "Administrative Name",
                   "Administrative Email", "Tech Name", "Tech Email"]})";
const std::string kBucherName = R"("ldhName": "xn--bcher-kva.test",
    "unicodeName": "bücher.test", "registration": "2001-01-01T00:00:00Z",
    "expiration": "2031-01-01T00:00:00Z", "nameservers": ["ns.xn--bcher-kva.test"])";
const std::string kBucher = R"({"outcome": "found", )" + kBucherName + R"(,
    "contacts": {"registrant": {"name": "Unicode Name", "email": "u@example.com"}}})";
const std::string kBucherRedacted = R"({"outcome": "found", )" + kBucherName + R"(,
    "contacts": {"registrant": {"name": null, "email": null}},
    "redactions": ["Registrant Name", "Registrant Email"]})";
constexpr const char* kMunchen = R"({"outcome": "found", "ldhName": "xn--mnchen-3ya.test",
    "unicodeName": "münchen.test", "registration": "2002-02-02T00:00:00Z",
    "nameservers": ["ns1.example.com"],
    "contacts": {"registrant": {"name": "A-label Name", "email": "a@example.com"}}})";
constexpr const char* kNotFound = R"({"outcome": "not found"})";

const ClientCase kCases[] = {
    {"plain", "example.com", kFound,
     R"({"contacts": {"registrant": {"phone": "+1.5555550100", "redacted": false},
                      "admin": {"name": "Admin", "email": "admin@example.com"},
                      "tech": {"name": "Tech", "email": "tech@example.com"}}})",
     R"({"contacts": {"registrant": {"phone": "tel:+1.5555550100"},
                      "administrative": {"name": "Admin", "email": "admin@example.com"},
                      "technical": {"name": "Tech", "email": "tech@example.com"}}})"},
    {"plain", "Example.COM", kFound},
    // rdapper takes LDH names only: the driver gives it the A-label of a
    // U-label, as its users must.
    {"plain", "bücher.test", kBucher},
    {"plain", "xn--bcher-kva.test", kBucher},
    {"plain", "münchen.test", kMunchen},
    {"plain", "xn--mnchen-3ya.test", kMunchen},
    {"plain", "nothing.test", kNotFound, R"({"requests": 1})", R"({"httpStatus": 404})"},
    // A joiner out of its context: rdapper refuses the name itself, node-rdap
    // sends it and reads vireod's 400 as an error.
    {"plain", "a\u200db.test", R"({"outcome": "error"})",
     R"({"errorCode": "invalid_input", "requests": 0})", R"({"httpStatus": 400, "requests": 1})"},

    {"gtld", "example.com", kRedacted,
     R"({"contacts": {"registrant": {"redacted": true,
                                     "redactedFields": ["name", "email", "phone", "street",
                                                        "city"]},
                      "tech": {"redacted": true, "redactedFields": ["name", "email"]}}})",
     R"({"contacts": {"technical": {"name": "", "email": null}}})"},
    {"gtld", "bücher.test", kBucherRedacted},
    {"gtld", "nothing.test", kNotFound},

    {"limited", "example.com", R"({"outcome": "error", "httpStatus": 429, "requests": 1})"},

    {"registry", "signed.test",
     R"({"outcome": "found", "ldhName": "signed.test",
         "nameservers": ["ns1.signed.test", "ns2.other.test"],
         "status": ["client transfer prohibited", "server delete prohibited"],
         "registrar": {"name": "Example Registrar", "ianaId": "9999"}})",
     R"({"dnssec": {"enabled": true}})",
     R"({"handle": "D1-TEST", "dnssec": {"delegationSigned": true}})"},
};

// Whether `actual` holds what `expected` says: each member of an expected
// object (null: absent, null or "" in `actual`), arrays element by element and
// of the same length, any other value equal. `why` names the first difference.
bool Holds(const Json& expected, const Json& actual, const std::string& path, std::string* why) {
  if (expected.is_object()) {
    if (!actual.is_object()) {
      *why = path + " is " + actual.dump() + ", not an object";
      return false;
    }
    for (const auto& [key, value] : expected.items()) {
      const auto found = actual.find(key);
      if (value.is_null()) {
        if (found != actual.end() && !found->is_null() && *found != "") {
          *why = path + "." + key + " is " + found->dump() + ", not absent";
          return false;
        }
        continue;
      }
      if (found == actual.end()) {
        *why = path + "." + key + " is absent, not " + value.dump();
        return false;
      }
      if (!Holds(value, *found, path + "." + key, why)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      *why = path + " is " + actual.dump() + ", not " + expected.dump();
      return false;
    }
    for (size_t i = 0; i < expected.size(); ++i)
      if (!Holds(expected[i], actual[i], path + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  if (expected != actual) {
    *why = path + " is " + actual.dump() + ", not " + expected.dump();
    return false;
  }
  return true;
}

TEST(RdapClientsTest, RealClientsReadEveryResponse) {
  const std::string clients_dir = SourceDir() + "/tests/clients";
  for (const char* client : kClients) {
    ASSERT_EQ(access((clients_dir + "/node_modules/" + client + "/package.json").c_str(), R_OK), 0)
        << client << " is not installed in " << clients_dir << ": run tools/install-deps.sh";
  }
  TempDir keys;
  // Node checks an IP address against the certificate's subjectAltName only.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      keys.File("key.pem") + " -out " + keys.File("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  ASSERT_TRUE(MariaDb::Start());
  ASSERT_TRUE(MariaDb::CreateRegistryDatabase(kRegistryDatabase));
  ASSERT_TRUE(MariaDb::Sql(std::string("USE ") + kRegistryDatabase + ";" + kRegistryRows));
  std::map<std::string, std::unique_ptr<Server>> servers;
  std::map<std::string, std::string> bases;
  for (const auto& [server, keys_added] : kServers) {
    const uint16_t port = FreePort(), rdap = FreePort();
    servers[server] = std::make_unique<Server>(
        DaemonConfig(port,
                     "RdapPort = " + std::to_string(rdap) +
                         "\nRdapBind = 127.0.0.1\nRdapCertificate = " + keys.File("cert.pem") +
                         "\nRdapKey = " + keys.File("key.pem") + "\n" + keys_added,
                     kSections),
        port, std::vector<std::string>{},
        server == "registry" ? MariaDb::ClientEnv() : std::map<std::string, std::string>{});
    ASSERT_TRUE(servers[server]->started()) << server;
    ASSERT_TRUE(WaitListening(rdap)) << server;
    bases[server] = "https://127.0.0.1:" + std::to_string(rdap);
  }
  const Http spent =
      Curl("--cacert " + keys.File("cert.pem") + " '" + bases["limited"] + "/domain/example.com'");
  ASSERT_EQ(spent.status, 200) << spent.body;

  // Each library reads every name of every configuration in one run, both
  // at once.
  std::vector<std::string> servers_and_names;
  for (const auto& [server, base] : bases) {
    servers_and_names.push_back(base);
    for (const ClientCase& c : kCases)
      if (c.server == server) servers_and_names.push_back(c.name);
  }
  std::map<std::string, std::unique_ptr<Child>> runs;
  for (const char* client : kClients) {
    std::vector<std::string> args = {"node", clients_dir + "/read_rdap.mjs", client};
    args.insert(args.end(), servers_and_names.begin(), servers_and_names.end());
    runs[client] = std::make_unique<Child>(Child::Options{
        args, clients_dir, {{"NODE_EXTRA_CA_CERTS", keys.File("cert.pem")}}, "/usr/bin/env"});
  }
  // results[client][base][name]
  std::map<std::string, std::map<std::string, std::map<std::string, Json>>> results;
  for (const auto& [client, node] : runs) {
    SCOPED_TRACE(client);
    const std::optional<int> status = node->Wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the driver failed: " << node->Stderr();
    const Json out = Json::parse(node->Stdout(), nullptr, false);
    ASSERT_TRUE(out.is_object()) << node->Stdout() << node->Stderr();
    for (const Json& result : out["results"])
      results[client][result["base"].get<std::string>()][result["name"].get<std::string>()] =
          result;
  }

  for (const ClientCase& c : kCases) {
    for (const char* client : kClients) {
      SCOPED_TRACE(std::string(client) + " reading " + c.name + " from " + c.server);
      const Json& actual = results[client][bases[c.server]][c.name];
      const Json both = Json::parse(c.both);
      const Json own = Json::parse(std::string(client) == "rdapper" ? c.rdapper : c.node_rdap);
      std::string why;
      EXPECT_TRUE(Holds(both, actual, "$", &why) && Holds(own, actual, "$", &why))
          << why << "\n  " << actual.dump();
      // rdapper passes Retry-After on as the time to wait.
      if (std::string(client) == "rdapper" && both.value("httpStatus", 0) == 429) {
        EXPECT_GE(actual.value("retryAfterMs", 0), 1000) << actual.dump();
      }
    }
  }
}

}  // namespace
}  // namespace vireod::testing
