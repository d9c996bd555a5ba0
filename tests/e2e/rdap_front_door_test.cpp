// What a hostile or broken HTTP client can do to the RDAP and metrics
// listeners of the built binary: the connection limit, request sizes, the
// framing of a body, slow requests, names that are no domain names, the
// response cache's budget, a crowd at the metrics port, a stop under load.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

using Json = nlohmann::json;

const char* kSections = "[example.com]\nrName = Jane Doe\nrEmail = jane@example.com\n";

std::string Get(const std::string& path, const std::string& more_headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more_headers + "\r\n";
}

// An RDAP error object for `status`, on a connection that ends after it.
void ExpectErrorObject(const Http& http, int status, const std::string& label) {
  EXPECT_EQ(http.status, status) << label;
  EXPECT_EQ(http.headers.count("content-type") ? http.headers.at("content-type") : "",
            "application/rdap+json")
      << label;
  if (http.body.empty()) return;  // HEAD
  const Json json = Json::parse(http.body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << label << ": " << http.body;
  EXPECT_EQ(json["errorCode"], status) << label;
}

class RdapFrontDoorTest : public ::testing::Test {
 protected:
  void Start(const std::string& keys, const std::string& sections = kSections) {
    port_ = FreePort();
    rdap_ = FreePort();
    metrics_ = FreePort();
    server_ = std::make_unique<Server>(DaemonConfig(port_,
                                                    "RdapPort = " + std::to_string(rdap_) +
                                                        "\nRdapBind = 127.0.0.1\nMetricsPort = " +
                                                        std::to_string(metrics_) + "\n" + keys,
                                                    sections),
                                       port_);
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(WaitListening(rdap_));
  }
  Http Send(std::string_view request) {
    Client client(rdap_);
    return SendHttp(client, request);
  }

  uint16_t port_ = 0, rdap_ = 0, metrics_ = 0;
  std::unique_ptr<Server> server_;
};

// Over MaxConnections an RDAP connection is accepted and closed at once,
// as a WHOIS one is, and counted: it never waits in the listen queue.
TEST_F(RdapFrontDoorTest, OverMaxConnectionsIsClosedAtOnce) {
  Start("MaxConnections = 3\nMaxConnectionsPerIP = 0");
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(rdap_));
  ASSERT_TRUE(WaitUntil(
      [&] { return ScrapeMetrics(metrics_)["vireod_connections_open{protocol=rdap}"] == 3; }));
  Client excess(rdap_);
  ASSERT_TRUE(excess.connected());
  EXPECT_TRUE(excess.WaitClosed(2s));
  EXPECT_EQ(
      ScrapeMetrics(metrics_)["vireod_connections_refused_total{protocol=rdap,reason=server_full}"],
      1);
  held.clear();
  ASSERT_TRUE(WaitUntil(
      [&] { return ScrapeMetrics(metrics_)["vireod_connections_open{protocol=rdap}"] == 0; }));
  EXPECT_EQ(Send(Get("/domain/example.com")).status, 200);
}

// A request line and headers of up to 16384 bytes are answered; a larger
// request gets a 4xx status line, never a silent close.
TEST_F(RdapFrontDoorTest, RequestSizesAroundTheLimit) {
  Start("");
  const std::string head = "GET /domain/example.com HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  for (size_t size = 15900; size <= 16400; size += 25) {
    const std::string request = head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), size);
    const Http http = Send(request);
    if (size <= 16384) {
      EXPECT_EQ(http.status, 200) << size;
    } else {
      ExpectErrorObject(http, 431, std::to_string(size));
    }
  }
  for (const size_t size : {32768, 100000}) {
    const Http http = Send(head + std::string(size, 'p') + "\r\n\r\n");
    EXPECT_GE(http.status, 400) << size;
    EXPECT_LT(http.status, 500) << size;
  }
}

// A body whose length two parsers could read differently is refused, and
// so is a body on GET or HEAD; the connection ends after the refusal.
TEST_F(RdapFrontDoorTest, AmbiguousFramingIsRefused) {
  Start("");
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {Get("/domain/example.com", "Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!", 400},
      {Get("/domain/example.com", "Content-Length: 0\r\nContent-Length: 0\r\n"), 400},
      {Get("/domain/example.com", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\n",
       400},
      {Get("/domain/example.com", "Content-Length: 5\r\n") + "hello", 400},
      {Get("/domain/example.com", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400},
      {"HEAD /domain/example.com HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"POST /domain/example.com HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405},
      // Fine: an empty body said so.
      {Get("/domain/example.com", "Content-Length: 0\r\n"), 200},
  };
  for (const auto& c : cases) {
    Client client(rdap_);
    const Http http = SendHttp(client, c.request);
    if (c.status == 200) {
      EXPECT_EQ(http.status, 200) << c.request;
      continue;
    }
    ExpectErrorObject(http, c.status, c.request);
    EXPECT_EQ(http.headers.count("connection") ? http.headers.at("connection") : "", "close")
        << c.request;
    EXPECT_TRUE(client.WaitClosed(2s)) << c.request;
  }
}

// RDAP names must be domain names in LDH form; WHOIS serves any stored key.
TEST_F(RdapFrontDoorTest, MalformedNamesGet400) {
  Start("", std::string(kSections) + "[a b]\nrName = Spaced\n");
  const std::string paths[] = {"/domain/a..b", "/domain/a%20b", "/domain/a_b.example",
                               "/domain/-a.example", "/domain/" + std::string(64, 'x') + ".de"};
  for (const std::string& path : paths) ExpectErrorObject(Send(Get(path)), 400, path);
  ExpectErrorObject(Send("GET /domain/a b HTTP/1.1\r\nHost: x\r\n\r\n"), 400, "raw space");
  EXPECT_EQ(Exchange(port_, "a b\r\n").rfind("Domain Name: a b\n", 0), 0u);
  EXPECT_EQ(CountLog(server_->LogPath(), "Requested domain a b"), 1u);  // only WHOIS looked it up
}

// A browser's preflight (OPTIONS) is answered for any path and is no query:
// no token, no lookup, no log entry. Every response lets a page read
// Retry-After.
TEST_F(RdapFrontDoorTest, CorsPreflightIsNoQuery) {
  Start("RateLimit = 2");
  Client client(rdap_);
  for (int i = 0; i < 5; ++i) {
    Http preflight = SendHttp(
        client,
        "OPTIONS /domain/example.com HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://page.example\r\n"
        "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-trace-id\r\n\r\n");
    EXPECT_EQ(preflight.status, 204) << i;
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "GET, HEAD, OPTIONS");
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "x-trace-id");
    EXPECT_EQ(preflight.headers["access-control-max-age"], "86400");
    EXPECT_EQ(preflight.body, "");
  }
  Http odd = SendHttp(client,
                      "OPTIONS /help HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Access-Control-Request-Headers: a:b\r\n\r\n");
  EXPECT_EQ(odd.headers["access-control-allow-headers"], "*");
  EXPECT_EQ(SendHttp(client, Get("/domain/example.com")).status, 200);
  EXPECT_EQ(SendHttp(client, Get("/domain/example.com")).status, 200);
  Http limited = SendHttp(client, Get("/domain/example.com"));
  ExpectErrorObject(limited, 429, "429");
  EXPECT_EQ(limited.headers["access-control-expose-headers"], "Retry-After");
  EXPECT_GE(std::atoi(limited.headers["retry-after"].c_str()), 1);
  EXPECT_EQ(CountLog(server_->LogPath(), "Requested domain example.com"), 2u);
  // Counted apart from the queries.
  const auto samples = ScrapeMetrics(metrics_);
  EXPECT_EQ(samples.at("vireod_rdap_preflights_total{}"), 6);
  EXPECT_EQ(samples.at("vireod_queries_total{outcome=file,protocol=rdap}"), 2);
}

// A request must be in within RequestTimeout however steadily it drips;
// Timeout alone measures progress.
TEST_F(RdapFrontDoorTest, SlowRequestsAreCutOff) {
  Start("RequestTimeout = 2");
  Client drip(rdap_);
  const std::string request = Get("/domain/example.com");
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    drip.Send(request.substr(i, 1));
    closed = drip.WaitClosed(1s);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s);
}

TEST_F(RdapFrontDoorTest, SteadyRequestWithinTimeoutIsServed) {
  Start("Timeout = 2");
  Client steady(rdap_);
  const std::string request = Get("/domain/example.com");
  const size_t step = request.size() / 7 + 1;  // seven pieces, half a second apart
  for (size_t i = 0; i + step < request.size(); i += step) {
    steady.Send(request.substr(i, step));
    std::this_thread::sleep_for(500ms);
  }
  const Http http = SendHttp(steady, request.substr(request.size() / step * step));
  EXPECT_EQ(http.status, 200);
}

// The response cache stays within RdapCacheSize, and Host values a client
// makes up are answered but not kept.
TEST_F(RdapFrontDoorTest, ResponseCacheStaysWithinItsBudget) {
  std::string sections, disclaimer(20000, 'd');
  for (int i = 0; i < 80; ++i) sections += "[n" + std::to_string(i) + ".example]\nrName = N\n";
  Start("RdapCacheSize = 1\nDisclaimer = " + disclaimer, sections);
  const auto cache_bytes = [&] { return ScrapeMetrics(metrics_)["vireod_rdap_cache_bytes{}"]; };
  Client client(rdap_);
  for (int i = 0; i < 2000; ++i) {
    const Http http = SendHttp(client, "GET /domain/n1.example HTTP/1.1\r\nHost: h" +
                                           std::to_string(i) + ".example\r\n\r\n");
    ASSERT_EQ(http.status, 200) << i;
  }
  EXPECT_EQ(cache_bytes(), 0);
  const std::string own = "127.0.0.1:" + std::to_string(rdap_);
  for (int i = 0; i < 80; ++i) {
    const Http http = SendHttp(client, "GET /domain/n" + std::to_string(i) +
                                           ".example HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    ASSERT_EQ(http.status, 200) << i;
    EXPECT_NE(http.body.find("\"links\":[{\"value\":\"http://" + own), std::string::npos);
  }
  const double bytes = cache_bytes();
  EXPECT_GT(bytes, 512 * 1024);
  EXPECT_LE(bytes, 1024 * 1024);
}

// Clients of one address that drip into the metrics port hold a few of its
// slots, never all: a scrape from another address is answered.
TEST_F(RdapFrontDoorTest, ScrapeWhileTheMetricsPortIsCrowded) {
  Start("");
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 64; ++i) {
    crowd.push_back(std::make_unique<Client>(metrics_, "127.0.0.1", "127.0.0.2"));
    crowd.back()->Send("G");
  }
  const auto scraped = ScrapeMetrics(metrics_);
  EXPECT_GT(scraped.count("vireod_start_time_seconds{}"), 0u);
  size_t closed = 0;
  for (auto& client : crowd) closed += client->WaitClosed(50ms);
  EXPECT_GE(closed, 64u - 8u);  // refused over the per-address cap
}

// Behind an HTTP balancer: a trusted peer names its client with the
// header RdapClientHeader says (X-Forwarded-For by default; the rightmost
// entry); the log, the rate limit and the connection cap go by that client,
// never by the balancer; the other header, and anyone else's forwarded
// headers, are ignored.
TEST_F(RdapFrontDoorTest, ATrustedProxyNamesTheClient) {
  // A cap of 2: a client's closed connection may count a moment longer.
  Start("TrustedProxies = 127.0.0.1\nRateLimit = 2\nMaxConnectionsPerIP = 2");
  const auto from = [&](const char* source, const std::string& headers) {
    Client client(rdap_, "127.0.0.1", source);
    return SendHttp(client, Get("/domain/example.com", headers)).status;
  };
  EXPECT_EQ(from("127.0.0.1", "X-Forwarded-For: 10.9.9.9, 192.0.2.9\r\n"), 200);
  EXPECT_EQ(from("127.0.0.1", "X-Forwarded-For: 192.0.2.9\r\n"), 200);
  EXPECT_EQ(from("127.0.0.1", "X-Forwarded-For: 192.0.2.9\r\n"), 429);
  EXPECT_EQ(from("127.0.0.1", "X-Forwarded-For: 192.0.2.10\r\n"), 200);
  // Forwarded alone names nobody the proxy vouches for: the request counts
  // under the proxy, and a warning says which key to set.
  EXPECT_EQ(from("127.0.0.1", "Forwarded: for=192.0.2.9, for=\"[2001:db8::11]:4711\"\r\n"), 200);
  // Both headers: the proxy wrote X-Forwarded-For, the client may have
  // written Forwarded with anything in it; only X-Forwarded-For counts.
  // Naming no address, the request is limited under the proxy's own
  // address, never exempt and never under an address the client chose.
  EXPECT_EQ(from("127.0.0.1", "Forwarded: for=192.0.2.12\r\nX-Forwarded-For: 192.0.2.12\r\n"), 200);
  EXPECT_EQ(from("127.0.0.1", "Forwarded: for=192.0.2.13\r\nX-Forwarded-For: 192.0.2.14\r\n"), 200);
  EXPECT_EQ(from("127.0.0.1", "Forwarded: for=192.0.2.14\r\nX-Forwarded-For: unknown\r\n"), 200);
  EXPECT_EQ(from("127.0.0.1",
                 "X-Forwarded-For: 192.0.2.15, 192.0.2.14\r\n"
                 "Forwarded: for=192.0.2.14\r\n"),
            200);
  EXPECT_EQ(from("127.0.0.1", "Forwarded: for=_hidden\r\nX-Forwarded-For: 192.0.2.16\r\n"), 200);
  EXPECT_EQ(from("127.0.0.1", "Forwarded: for=192.0.2.17\r\n"), 429);
  // The balancer's own requests (its health checks) are never limited, and
  // its connections never capped: it holds several at once.
  std::vector<std::unique_ptr<Client>> pooled;
  for (int i = 0; i < 5; ++i) pooled.push_back(std::make_unique<Client>(rdap_));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SendHttp(*pooled[i], Get("/help")).status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(from("127.0.0.1", ""), 200) << i;
  // Anyone else is the client itself, whatever it forwards.
  EXPECT_EQ(from("127.0.0.5", "X-Forwarded-For: 192.0.2.77\r\n"), 200);
  EXPECT_EQ(from("127.0.0.5", "Forwarded: for=192.0.2.78\r\n"), 200);
  EXPECT_EQ(from("127.0.0.5", "X-Forwarded-For: 192.0.2.79\r\n"), 429);
  pooled.clear();

  const auto messages = LogMessages(server_->LogPath());
  const auto count = [&](const std::string& message) {
    return std::count(messages.begin(), messages.end(), message);
  };
  EXPECT_EQ(count("RDAP request from 192.0.2.9"), 2);
  EXPECT_EQ(count("RDAP request from 192.0.2.10"), 1);
  EXPECT_EQ(count("RDAP request from 192.0.2.12"), 1);
  EXPECT_EQ(count("RDAP request from 192.0.2.14"), 2);
  EXPECT_EQ(count("RDAP request from 192.0.2.16"), 1);
  EXPECT_EQ(count("RDAP request from 2001:db8::11") + count("RDAP request from 192.0.2.13") +
                count("RDAP request from 192.0.2.17"),
            0);
  EXPECT_EQ(count("RDAP request from 127.0.0.1"), 5 + 2);
  EXPECT_EQ(count("Request from trusted proxy 127.0.0.1 has Forwarded but no X-Forwarded-For: "
                  "counted under the proxy; set RdapClientHeader to the header it adds"),
            1);
  EXPECT_EQ(count("RDAP request from 127.0.0.5"), 2);
  EXPECT_EQ(count("RDAP request from 192.0.2.77") + count("RDAP request from 192.0.2.78"), 0);
  EXPECT_EQ(count("Rate limit exceeded for 192.0.2.9"), 1);
  EXPECT_EQ(count("Rate limit exceeded for 127.0.0.5"), 1);
  EXPECT_EQ(count("Rate limit exceeded for 127.0.0.1"), 1);
  // Each lookup's entry comes right before its "Requested domain".
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    if (messages[i].starts_with("RDAP request from ")) {
      EXPECT_EQ(messages[i + 1], "Requested domain example.com");
    }
  }
}

// RdapClientHeader = Forwarded: the rightmost "for=" of Forwarded names
// the client, and X-Forwarded-For is the header not read.
TEST_F(RdapFrontDoorTest, TheClientHeaderIsConfigurable) {
  Start("TrustedProxies = 127.0.0.1\nRateLimit = 1\nRdapClientHeader = forwarded");
  const auto from = [&](const std::string& headers) {
    Client client(rdap_);
    return SendHttp(client, Get("/domain/example.com", headers)).status;
  };
  EXPECT_EQ(from("Forwarded: for=192.0.2.9\r\nX-Forwarded-For: 192.0.2.10\r\n"), 200);
  EXPECT_EQ(from("Forwarded: for=192.0.2.10, for=192.0.2.9\r\n"), 429);
  EXPECT_EQ(from("Forwarded: for=\"[2001:db8::11]\"\r\nX-Forwarded-For: 192.0.2.9\r\n"), 200);
  EXPECT_EQ(from("X-Forwarded-For: 192.0.2.12\r\n"), 200);  // under the proxy
  EXPECT_EQ(from("X-Forwarded-For: 192.0.2.13\r\n"), 429);
  EXPECT_EQ(from(""), 200);  // the proxy's own request
  const auto messages = LogMessages(server_->LogPath());
  const auto count = [&](const std::string& message) {
    return std::count(messages.begin(), messages.end(), message);
  };
  EXPECT_EQ(count("RDAP request from 192.0.2.9"), 1);
  EXPECT_EQ(count("RDAP request from 2001:db8::11"), 1);
  EXPECT_EQ(count("RDAP request from 127.0.0.1"), 2);
  EXPECT_EQ(count("RDAP request from 192.0.2.10") + count("RDAP request from 192.0.2.12"), 0);
  EXPECT_EQ(count("Request from trusted proxy 127.0.0.1 has X-Forwarded-For but no Forwarded: "
                  "counted under the proxy; set RdapClientHeader to the header it adds"),
            1);
}

// The metrics port reads no body: a body on GET or HEAD gets 400, another
// method 405, and the connection ends at once, so that clients dripping a
// long body hold none of its slots (8 addresses x 8 connections would hold
// them all).
TEST_F(RdapFrontDoorTest, TheMetricsPortRefusesBodies) {
  Start("");
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {Get("/metrics", "Content-Length: 3\r\n") + "abc", 400},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {Get("/metrics", "Content-Length: 0\r\nContent-Length: 0\r\n"), 400},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},
  };
  for (const auto& c : cases) {
    Client client(metrics_);
    const Http http = SendHttp(client, c.request);
    EXPECT_EQ(http.status, c.status) << c.request;
    EXPECT_EQ(http.headers.count("connection") ? http.headers.at("connection") : "", "close")
        << c.request;
    EXPECT_TRUE(client.WaitClosed(2s)) << c.request;
  }
  std::vector<std::unique_ptr<Client>> drips;
  for (int address = 0; address < 8; ++address) {
    const std::string source = "127.0.0." + std::to_string(10 + address);
    for (int i = 0; i < 8; ++i) {
      drips.push_back(std::make_unique<Client>(metrics_, "127.0.0.1", source.c_str()));
      drips.back()->Send(Get("/metrics", "Content-Length: 100000\r\n") + "x");
    }
  }
  for (auto& drip : drips) EXPECT_TRUE(drip->WaitClosed(2s));
  EXPECT_TRUE(
      WaitUntil([&] { return ScrapeMetrics(metrics_).count("vireod_start_time_seconds{}") > 0; }));
}

// Behind a TCP balancer: with RdapProxyProtocol the trusted peer's
// connections start with a PROXY header naming the client.
TEST_F(RdapFrontDoorTest, PROXYHeaderOnTheRdapPort) {
  Start("TrustedProxies = 127.0.0.1\nRdapProxyProtocol = 1\nRateLimit = 1");
  const auto via_proxy = [&](const std::string& header, const char* source = "127.0.0.1") {
    Client client(rdap_, "127.0.0.1", source);
    client.Send(header);
    return SendHttp(client, Get("/domain/example.com"), 3s).status;
  };
  EXPECT_EQ(via_proxy("PROXY TCP4 192.0.2.20 127.0.0.1 5555 80\r\n"), 200);
  EXPECT_EQ(via_proxy("PROXY TCP4 192.0.2.20 127.0.0.1 5556 80\r\n"), 429);
  EXPECT_EQ(via_proxy("PROXY TCP6 2001:db8::20 ::1 5555 80\r\n"), 200);
  // The balancer's own connections (UNKNOWN, a LOCAL check) are not limited.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(via_proxy("PROXY UNKNOWN\r\n"), 200) << i;
  // A trusted peer without a header, and an untrusted one with one, get no
  // RDAP answer.
  EXPECT_EQ(via_proxy(""), 0);
  EXPECT_NE(via_proxy("PROXY TCP4 192.0.2.21 127.0.0.1 5555 80\r\n", "127.0.0.6"), 200);
  EXPECT_TRUE(WaitForLogMessage(server_->LogPath(), "RDAP request from 192.0.2.20"));
  EXPECT_EQ(CountLog(server_->LogPath(), "RDAP request from 2001:db8::20"), 1u);
  EXPECT_EQ(CountLog(server_->LogPath(), "RDAP request from 127.0.0.1"), 3u);
  EXPECT_EQ(CountLog(server_->LogPath(), "RDAP request from 192.0.2.21"), 0u);
}

// A stop while RDAP lookups are handed to the lookup threads ends cleanly.
TEST_F(RdapFrontDoorTest, StopUnderLoadEndsWithStatusZero) {
  for (int round = 0; round < 3; ++round) {
    Start("");
    std::atomic<bool> stop{false};
    {
      StoppingThreads threads(stop);
      for (int i = 0; i < 4; ++i)
        threads.Add([&] {
          while (!stop) {
            Client client(rdap_);
            for (int k = 0;
                 k < 20 && !stop && SendHttp(client, Get("/domain/example.com"), 2s).status; ++k) {
            }
          }
        });
      // A changed file is read on a lookup thread: the requests are suspended.
      threads.Add([&] {
        for (int i = 0; !stop; ++i) {
          WriteFile(server_->ConfigPath() + ".new",
                    DaemonConfig(port_, "RdapPort = " + std::to_string(rdap_), kSections) + ";" +
                        std::to_string(i) + "\n");
          rename((server_->ConfigPath() + ".new").c_str(), server_->ConfigPath().c_str());
          std::this_thread::sleep_for(1ms);
        }
      });
      std::this_thread::sleep_for(300ms);
      const auto status = server_->Stop();
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
  }
}

}  // namespace
}  // namespace vireod::testing
