// RDAP and metrics of the built binary, through curl.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/rdap_name_table.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

using Json = nlohmann::json;

const char* kSections =
    "[example.com]\nCreated = 1995-08-14 04:00:00\nUpdated = 2024-08-14\nExpire = 2025-08-13\n"
    "rName = Jane Doe\nrOrg = Example Org\nrStreet1 = 1 Main St\nrCity = Springfield\n"
    "rCountry = US\nrPhone = +1.5555550100\nrEmail = jane@example.com\n"
    "aName = Admin\naEmail = admin@example.com\ntName = Tech\nns1 = ns1.example.com\n"
    "[b\xC3\xBC"
    "cher.test]\nrName = Unicode Name\n"
    "[xn--mnchen-3ya.test]\nrName = A-label Name\n";

const std::string kRfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)";

// The members RFC 9083 requires of every response, and of a domain object.
void ExpectRdap(const Http& http, const std::string& label) {
  EXPECT_EQ(http.headers.at("content-type"), "application/rdap+json") << label;
  EXPECT_EQ(http.headers.at("access-control-allow-origin"), "*") << label;
  const Json json = Json::parse(http.body);
  ASSERT_TRUE(json.contains("rdapConformance")) << label;
  EXPECT_EQ(json["rdapConformance"][0], "rdap_level_0") << label;
  if (http.status != 200) {
    EXPECT_EQ(json["errorCode"], http.status) << label;
  }
}

class RdapTest : public ::testing::Test {
 protected:
  RdapTest()
      : port_(FreePort()),
        rdap_(FreePort()),
        metrics_(FreePort()),
        server_(DaemonConfig(port_,
                             "RdapPort = " + std::to_string(rdap_) +
                                 "\nRdapBind = 127.0.0.1\nRdapNotice = Be nice.\n"
                                 "WhoisHost = whois.example\nIdnLookup = 1\nRateLimit = 30\n"
                                 "MetricsPort = " +
                                 std::to_string(metrics_),
                             kSections),
                port_) {}
  std::string Url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(rdap_) + path + "'";
  }

  uint16_t port_, rdap_, metrics_;
  Server server_;
};

TEST_F(RdapTest, DomainObject) {
  ASSERT_TRUE(server_.started());
  const Http http = Curl(Url("/domain/EXAMPLE.com"));
  ASSERT_EQ(http.status, 200) << http.body;
  ExpectRdap(http, "found");
  const Json json = Json::parse(http.body);
  EXPECT_EQ(json["objectClassName"], "domain");
  EXPECT_EQ(json["ldhName"], "example.com");
  EXPECT_FALSE(json.contains("unicodeName"));
  EXPECT_EQ(json["port43"], "whois.example");
  EXPECT_EQ(json["notices"][0]["description"][0], "Be nice.");
  EXPECT_EQ(json["links"][0]["rel"], "self");
  EXPECT_EQ(json["links"][0]["href"],
            "http://127.0.0.1:" + std::to_string(rdap_) + "/domain/example.com");
  std::map<std::string, std::string> events;
  for (const Json& event : json["events"]) events[event["eventAction"]] = event["eventDate"];
  EXPECT_EQ(events["registration"], "1995-08-14T04:00:00Z");
  EXPECT_EQ(events["last changed"], "2024-08-14T00:00:00Z");
  EXPECT_EQ(events["expiration"], "2025-08-13T00:00:00Z");
  for (const auto& [action, date] : events) EXPECT_TRUE(FullMatch(date, kRfc3339)) << date;
  std::map<std::string, Json> entities;
  for (const Json& entity : json["entities"]) entities[entity["roles"][0]] = entity;
  ASSERT_EQ(entities.size(), 3u);
  const Json& card = entities["registrant"]["vcardArray"];
  EXPECT_EQ(card[0], "vcard");
  std::map<std::string, Json> properties;
  for (const Json& property : card[1]) {
    ASSERT_EQ(property.size(), 4u);  // name, parameters, type, value
    properties[property[0]] = property;
  }
  EXPECT_EQ(properties["version"][3], "4.0");
  EXPECT_EQ(properties["fn"][3], "Jane Doe");
  EXPECT_EQ(properties["org"][3], "Example Org");
  EXPECT_EQ(properties["email"][3], "jane@example.com");
  EXPECT_EQ(json["nameservers"][0]["ldhName"], "ns1.example.com");
  // Logged like a WHOIS query.
  EXPECT_TRUE(WaitForLogMessage(server_.LogPath(), "Requested domain example.com"));
}

TEST_F(RdapTest, StatusesAndErrors) {
  ASSERT_TRUE(server_.started());
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/domain/nothing.example", 404},
      {"/domain/bad%2Fname", 400},
      {"/domain/", 400},
      {"/nameserver/ns1.example.com", 200},  // a name server of a file record
      {"/nameserver/ns9.example.com", 404},
      {"/entity/REG-1", 404},  // no registrars without the database's tables
      {"/ip/192.0.2.1", 501},
      {"/domains?name=ex*", 501},
      {"/help", 200},
      {"/no/such/thing", 400},
  };
  for (const auto& c : cases) {
    const Http http = Curl(Url(c.path));
    EXPECT_EQ(http.status, c.status) << c.path << " " << http.body;
    ExpectRdap(http, c.path);
  }
  Http post = Curl("-X POST " + Url("/domain/example.com"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["access-control-allow-origin"], "*");
  // HEAD: the headers of a GET, no body.
  Http head = Curl("-I " + Url("/domain/example.com"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "application/rdap+json");
  EXPECT_EQ(head.body, "");
}

TEST_F(RdapTest, IdnBothWays) {
  ASSERT_TRUE(server_.started());
  // A Unicode query finds the record stored under the A-label, and the other way round.
  const Http unicode = Curl(Url("/domain/m%C3%BCnchen.test"));
  ASSERT_EQ(unicode.status, 200) << unicode.body;
  EXPECT_EQ(Json::parse(unicode.body)["ldhName"], "xn--mnchen-3ya.test");
  EXPECT_EQ(Json::parse(unicode.body)["unicodeName"], "m\xC3\xBCnchen.test");
  const Http a_label = Curl(Url("/domain/xn--bcher-kva.test"));
  ASSERT_EQ(a_label.status, 200) << a_label.body;
  EXPECT_EQ(Json::parse(a_label.body)["unicodeName"],
            "b\xC3\xBC"
            "cher.test");
}

// The name table from the file, IdnLookup off (the default): each answer
// is the record of the name it shows, or none; every self link leads back
// to it. The C library lower-cases beyond ASCII, as the packaged unit does.
TEST(RdapNamesTest, EachRecordIsThatOfTheNameShown) {
  const uint16_t port = FreePort(), rdap = FreePort();
  Server server(
      DaemonConfig(port, "RdapPort = " + std::to_string(rdap) + "\nRdapBind = 127.0.0.1\n",
                   StoredNameSections()),
      port, {}, {{"LANG", "C.UTF-8"}});
  ASSERT_TRUE(server.started());
  ExpectRdapNameTable(rdap);
  // Logged as it was looked up first: its Unicode form, the IDNA mapping's.
  EXPECT_TRUE(WaitForLogMessage(server.LogPath(),
                                "Requested domain i\xCC\x87"
                                "bm.example"));
}

TEST_F(RdapTest, KeepAliveAndRateLimit) {
  ASSERT_TRUE(server_.started());
  // Several requests, one connection: the last one needed no new connection.
  std::string urls;
  for (int i = 0; i < 5; ++i) urls += Url("/domain/example.com") + " ";
  const auto first = std::chrono::steady_clock::now();
  const Http kept = Curl(urls);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.connects, 0);
  // 30 a minute: five spent above; the rest of the minute's worth, then 429.
  int ok = 0;
  Http limited;
  for (int i = 0; i < 40 && limited.status != 429; ++i) {
    limited = Curl(Url("/domain/example.com"));
    ok += limited.status == 200;
  }
  EXPECT_EQ(limited.status, 429);
  // The bucket refills one token every 2 s; a slow (sanitizer) run earns those.
  const auto elapsed = std::chrono::steady_clock::now() - first;
  EXPECT_GE(ok, 25);
  EXPECT_LE(ok, 25 + 1 + elapsed / std::chrono::seconds(2));
  ExpectRdap(limited, "429");
  EXPECT_GE(std::atoi(limited.headers["retry-after"].c_str()), 1);
  EXPECT_TRUE(WaitForLogMessage(server_.LogPath(), "Rate limit exceeded for 127.0.0.1"));
}

TEST_F(RdapTest, MetricsMoveAsQueriesAreServed) {
  ASSERT_TRUE(server_.started());
  const auto metrics = [&] { return ScrapeMetrics(metrics_); };
  auto before = metrics();
  ASSERT_FALSE(before.empty());
  EXPECT_GT(before["vireod_start_time_seconds{}"], 1.7e9);
  EXPECT_EQ(Curl(Url("/domain/example.com")).status, 200);
  EXPECT_EQ(Curl(Url("/domain/nothing.example")).status, 404);
  EXPECT_EQ(Exchange(port_, "example.com\r\n").rfind("Domain Name: example.com\n", 0), 0u);
  ASSERT_TRUE(WaitForLogMessage(server_.LogPath(), "Connection Closed Gracefully."));
  auto after = metrics();
  EXPECT_EQ(after["vireod_queries_total{outcome=file,protocol=rdap}"] -
                before["vireod_queries_total{outcome=file,protocol=rdap}"],
            1);
  EXPECT_EQ(after["vireod_queries_total{outcome=not_found,protocol=rdap}"] -
                before["vireod_queries_total{outcome=not_found,protocol=rdap}"],
            1);
  EXPECT_EQ(after["vireod_queries_total{outcome=file,protocol=whois}"], 1);
  EXPECT_EQ(after["vireod_connections_accepted_total{protocol=whois}"], 1);
  EXPECT_EQ(after["vireod_lookup_duration_seconds_count{}"] -
                before["vireod_lookup_duration_seconds_count{}"],
            3);
  EXPECT_GE(after["vireod_config_file_reads_total{}"], 1);
  // Bucket bounds in their shortest form, so that a query can name them.
  for (const char* bound : {"0.0001", "0.00025", "0.005", "1", "2.5", "10", "+Inf"})
    EXPECT_EQ(after.count(std::string("vireod_lookup_duration_seconds_bucket{le=") + bound + "}"),
              1u)
        << bound;
  const Http page = Curl("'http://127.0.0.1:" + std::to_string(metrics_) + "/metrics'");
  EXPECT_NE(page.body.find("vireod_lookup_duration_seconds_bucket{le=\"0.005\"} "),
            std::string::npos);
}

// GET /ready on the metrics port: 200 while the configuration file can be
// read (no database here), 503 with the reason while it cannot; HEAD too.
// The metrics say the same, and when the copy of the file in use was read.
TEST_F(RdapTest, ReadyWhileTheConfigurationFileCanBeRead) {
  ASSERT_TRUE(server_.started());
  const std::string url = "'http://127.0.0.1:" + std::to_string(metrics_) + "/ready'";
  Http ready = Curl(url);
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(ready.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(Curl("-I " + url).status, 200);
  auto samples = ScrapeMetrics(metrics_);
  EXPECT_EQ(samples["vireod_ready{}"], 1);
  const double loaded = samples["vireod_config_loaded_timestamp_seconds{}"];
  EXPECT_GE(loaded, samples["vireod_start_time_seconds{}"] - 1);
  EXPECT_LE(loaded, samples["vireod_start_time_seconds{}"] + 60);

  // Something that is no file in its place.
  const std::string path = server_.ConfigPath();
  ASSERT_EQ(rename(path.c_str(), (path + ".away").c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ready = Curl(url);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "configuration file " + path + " cannot be read: Not a regular file\n");
  EXPECT_EQ(Curl("-I " + url).status, 503);
  EXPECT_EQ(ScrapeMetrics(metrics_)["vireod_ready{}"], 0);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_EQ(Curl(url).body,
            "configuration file " + path + " cannot be read: No such file or directory\n");
  ASSERT_EQ(rename((path + ".away").c_str(), path.c_str()), 0);
  EXPECT_EQ(Curl(url).status, 200);
}

// A self-signed pair for 127.0.0.1, made once for the HTTPS tests.
class RdapHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
        keys_->File("key.pem") + " -out " + keys_->File("cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string RdapKeys(uint16_t rdap, const std::string& certificate,
                              const std::string& key) {
    return "RdapPort = " + std::to_string(rdap) + "\nRdapBind = 127.0.0.1\n" +
           (certificate.empty() ? "" : "RdapCertificate = " + certificate + "\n") +
           (key.empty() ? "" : "RdapKey = " + key + "\n");
  }
  static TempDir* keys_;
};
TempDir* RdapHttpsTest::keys_ = nullptr;

TEST_F(RdapHttpsTest, ServesHttpsOnly) {
  const uint16_t port = FreePort(), rdap = FreePort();
  Server server(DaemonConfig(port, RdapKeys(rdap, keys_->File("cert.pem"), keys_->File("key.pem")),
                             kSections),
                port);
  ASSERT_TRUE(server.started());
  const std::string base = "https://127.0.0.1:" + std::to_string(rdap);
  const Http http =
      Curl("--cacert " + keys_->File("cert.pem") + " '" + base + "/domain/example.com'");
  ASSERT_EQ(http.status, 200) << http.body;
  ExpectRdap(http, "https");
  EXPECT_EQ(Json::parse(http.body)["links"][0]["href"], base + "/domain/example.com");
  // Plain HTTP on the HTTPS port gets no RDAP answer.
  EXPECT_EQ(Curl("'http://127.0.0.1:" + std::to_string(rdap) + "/domain/example.com'").status, 0);
  // WHOIS beside it is unchanged.
  EXPECT_EQ(Exchange(port, "example.com\r\n").rfind("Domain Name: example.com\n", 0), 0u);
}

// openssl s_client's summary of one handshake: "New, TLSv1.3, Cipher is
// TLS_AES_128_GCM_SHA256", "Reused, ..." for a resumed session, "New,
// (NONE), Cipher is (NONE)" when the server refused. The client sends a
// request that closes the connection and reads to the end, so that a TLS
// 1.3 ticket, which follows the handshake, is in when -sess_out saves it.
std::string Handshake(uint16_t port, const std::string& options) {
  const std::string command =
      "printf 'GET /help HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
      "timeout 10 openssl s_client -ign_eof -connect 127.0.0.1:" +
      std::to_string(port) + " " + options + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  pclose(pipe);
  for (const char* start : {"\nNew, ", "\nReused, "})
    if (const size_t at = text.find(start); at != std::string::npos)
      return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  return text;
}

TEST_F(RdapHttpsTest, TlsPolicyRefusesLegacyClientsAndCountsThem) {
  const uint16_t port = FreePort(), rdap = FreePort(), metrics = FreePort();
  Server server(
      DaemonConfig(port,
                   RdapKeys(rdap, keys_->File("cert.pem"), keys_->File("key.pem")) +
                       "MetricsPort = " + std::to_string(metrics) + "\nMaxConnectionsPerIP = 0",
                   kSections),
      port);
  ASSERT_TRUE(server.started());
  const std::string refused = "New, (NONE), Cipher is (NONE)";
  // SECLEVEL=0 lets the client offer what the server is to refuse.
  const struct {
    std::string options, summary;
  } cases[] = {
      {"-tls1 -cipher DEFAULT:@SECLEVEL=0", refused},
      {"-tls1_1 -cipher DEFAULT:@SECLEVEL=0", refused},
      {"-tls1_2 -cipher AES128-GCM-SHA256:@SECLEVEL=0", refused},       // no ECDHE
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", refused},  // CBC
      {"-tls1_3 -groups ffdhe2048", refused},                           // no group in common
      {"-tls1_3", "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256",
       "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) EXPECT_EQ(Handshake(rdap, c.options), c.summary) << c.options;
  // Counted once libmicrohttpd has closed them, by what they offered.
  std::map<std::string, double> counts;
  EXPECT_TRUE(WaitUntil([&] {
    counts = ScrapeMetrics(metrics);
    return counts["vireod_rdap_tls_handshake_failures_total{reason=other}"] == 1;
  }));
  EXPECT_EQ(counts["vireod_rdap_tls_handshake_failures_total{reason=protocol_version}"], 2);
  EXPECT_EQ(counts["vireod_rdap_tls_handshake_failures_total{reason=no_shared_cipher}"], 2);
  // A session is resumed, under TLS 1.3 (a ticket) and 1.2.
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    TempDir dir;
    const std::string session = dir.File("session.pem");
    EXPECT_EQ(Handshake(rdap, version + " -sess_out " + session).rfind("New, TLSv1.", 0), 0u);
    EXPECT_EQ(Handshake(rdap, version + " -sess_in " + session).rfind("Reused, TLSv1.", 0), 0u)
        << version;
  }
}

TEST_F(RdapHttpsTest, BadPairsStopTheStart) {
  TempDir fifo_dir;
  const std::string fifo = fifo_dir.File("key.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string certificate, key, error;
  } cases[] = {
      {keys_->File("cert.pem"), "", "RDAP over HTTPS needs both RdapCertificate and RdapKey"},
      {"", keys_->File("key.pem"), "RDAP over HTTPS needs both RdapCertificate and RdapKey"},
      {keys_->File("cert.pem"), keys_->File("missing.pem"),
       "cannot read " + keys_->File("missing.pem") + ": No such file or directory"},
      // Read without waiting for a writer that never comes.
      {keys_->File("cert.pem"), fifo, "cannot read " + fifo + ": Not a regular file"},
      // Each file is readable; they are not a certificate and its key.
      {keys_->File("key.pem"), keys_->File("cert.pem"),
       "cannot start the RDAP server with RdapCertificate and RdapKey"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const uint16_t port = FreePort();
    WriteFile(dir.File("vireod.conf"),
              DaemonConfig(port, RdapKeys(FreePort(), c.certificate, c.key)));
    const RunResult result =
        RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), {}, ""}, 10s);
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // The secret key's text never reaches standard error or the log.
    const std::string key_text = ReadFile(keys_->File("key.pem"));
    const std::string secret = key_text.substr(key_text.find('\n') + 1, 40);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
    EXPECT_EQ(ReadFile(dir.File("vireod.log")).find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace vireod::testing
