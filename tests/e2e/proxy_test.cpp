// The PROXY protocol against the built binary: who may say who the client
// is, and what a malformed, missing or unfinished header gets.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

const char* kSections = "[proxied.test]\nrName = Behind A Proxy\n";

bool IsRecord(const std::string& reply) {
  return reply.find("\nRegistrant Name: Behind A Proxy\n") != std::string::npos;
}

// A PROXY v2 header for a TCP connection from source:source_port.
std::string V2(const char* source, uint16_t source_port, bool v6, bool local = false) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(local ? 0x20 : 0x21);
  header += static_cast<char>(v6 ? 0x21 : 0x11);
  const size_t address_length = v6 ? 16 : 4;
  const uint16_t length = static_cast<uint16_t>(2 * address_length + 4 + 5);  // + a TLV
  header += static_cast<char>(length >> 8);
  header += static_cast<char>(length & 0xFF);
  unsigned char src[16] = {}, dst[16] = {};
  inet_pton(v6 ? AF_INET6 : AF_INET, source, src);
  inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "::1" : "127.0.0.1", dst);
  header.append(reinterpret_cast<char*>(src), address_length);
  header.append(reinterpret_cast<char*>(dst), address_length);
  header += static_cast<char>(source_port >> 8);
  header += static_cast<char>(source_port & 0xFF);
  header += std::string("\x00\x2b", 2);        // destination port 43
  header += std::string("\x04\x00\x02zz", 5);  // a TLV, to be skipped
  return header;
}

// One exchange from `source`; the reply.
std::string From(const char* source, uint16_t port, const std::string& bytes) {
  Client client(port, "127.0.0.1", source);
  client.Send(bytes);
  return client.ReadToEnd(5s);
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest()
      : port_(FreePort()),
        server_(DaemonConfig(port_,
                             "ProxyProtocol = 1\nTrustedProxies = 127.0.0.1/32, ::1\nTimeout = 1\n"
                             "RateLimit = 1",
                             kSections),
                port_) {}
  std::string Port() const { return std::to_string(port_); }
  bool Logged(const std::string& message) { return WaitForLogMessage(server_.LogPath(), message); }

  uint16_t port_;
  Server server_;
};

TEST_F(ProxyTest, TrustedPeerNamesTheClient) {
  ASSERT_TRUE(server_.started());
  const struct {
    std::string header;
    std::string client;
  } cases[] = {
      {"PROXY TCP4 192.0.2.7 127.0.0.1 5555 43\r\n", "192.0.2.7"},
      {"PROXY TCP6 2001:db8::7 ::1 5555 43\r\n", "[2001:db8::7]"},
      {V2("198.51.100.9", 4444, false), "198.51.100.9"},
      {V2("2001:db8:1:2::9", 4444, true), "[2001:db8:1:2::9]"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsRecord(From("127.0.0.1", port_, c.header + "proxied.test\r\n"))) << c.client;
    EXPECT_TRUE(Logged("Client connected " + c.client + ":" + Port())) << c.client;
  }
  // The rate limit counts the real client, not the proxy: a second query
  // from one of them is over its limit of one a minute.
  EXPECT_EQ(From("127.0.0.1", port_, cases[0].header + "proxied.test\r\n"), "RATE LIMIT EXCEEDED");
  EXPECT_TRUE(Logged("Rate limit exceeded for 192.0.2.7"));
  // LOCAL (the proxy's own health check) keeps the proxy's address.
  EXPECT_TRUE(IsRecord(From("127.0.0.1", port_, V2("0.0.0.0", 0, false, true) + "proxied.test\n")));
  EXPECT_TRUE(Logged("Client connected 127.0.0.1:" + Port()));
}

TEST_F(ProxyTest, WhatATrustedPeerCannotSend) {
  ASSERT_TRUE(server_.started());
  const struct {
    std::string bytes;
    std::string end;
  } cases[] = {
      {"PROXY TCP4 192.0.2.7 nonsense\r\nproxied.test\r\n", "Malformed PROXY protocol header."},
      {"PROXY TCP4 300.1.1.1 127.0.0.1 1 43\r\n", "Malformed PROXY protocol header."},
      {std::string("\r\n\r\n\0\r\nQUIT\n\x31", 13), "Malformed PROXY protocol header."},
      {"proxied.test\r\n", "PROXY protocol header missing."},
      {"PROXY TCP4 192.0.2.7 127.0.0.1", "Read timed out."},  // never finished
  };
  for (const auto& c : cases) {
    EXPECT_EQ(From("127.0.0.1", port_, c.bytes), "") << c.end;
    // Reported under the proxy's own address, which is all that is known.
    EXPECT_TRUE(WaitForLog(server_.LogPath(), [&](const std::vector<LogEntry>& entries) {
      return std::count_if(entries.begin(), entries.end(),
                           [&](const LogEntry& e) { return e.message == c.end; }) >= 1;
    })) << c.end;
  }
  EXPECT_EQ(CountLog(server_.LogPath(), "Client connected 127.0.0.1:" + Port()), 5u);
}

TEST_F(ProxyTest, UntrustedPeersMayNotSendAHeader) {
  ASSERT_TRUE(server_.started());
  EXPECT_EQ(From("127.0.0.2", port_, "PROXY TCP4 192.0.2.7 127.0.0.1 5555 43\r\nproxied.test\r\n"),
            "");
  EXPECT_EQ(From("127.0.0.3", port_, V2("192.0.2.7", 5555, false) + "proxied.test\r\n"), "");
  EXPECT_EQ(CountLog(server_.LogPath(), "PROXY protocol header from an untrusted peer."), 2u);
  // A client that connects directly is answered as usual.
  EXPECT_TRUE(IsRecord(From("127.0.0.4", port_, "proxied.test\r\n")));
  EXPECT_TRUE(Logged("Client connected 127.0.0.4:" + Port()));
}

// The proxy's own connections (LOCAL, UNKNOWN) are the balancer's health
// checks and content checks: never capped or rate-limited under its
// address. The clients it relays keep their limits.
TEST(TrustedProxyTest, TheProxyItselfIsNotAClient) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port,
                             "ProxyProtocol = 1\nTrustedProxies = 127.0.0.1\nRateLimit = 1\n"
                             "MaxConnectionsPerIP = 2",
                             kSections),
                port);
  ASSERT_TRUE(server.started());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(
        IsRecord(From("127.0.0.1", port, V2("0.0.0.0", 0, false, true) + "proxied.test\r\n")))
        << i;
    EXPECT_TRUE(IsRecord(From("127.0.0.1", port, "PROXY UNKNOWN\r\nproxied.test\r\n"))) << i;
  }
  std::vector<std::unique_ptr<Client>> checks;
  for (int i = 0; i < 4; ++i) {
    checks.push_back(std::make_unique<Client>(port));
    checks.back()->Send(V2("0.0.0.0", 0, false, true));
  }
  // Relayed clients are limited under their own address.
  std::vector<std::unique_ptr<Client>> relayed;
  for (int i = 0; i < 3; ++i) {
    relayed.push_back(std::make_unique<Client>(port));
    relayed.back()->Send("PROXY TCP4 192.0.2.7 127.0.0.1 5555 43\r\n");
  }
  // One of the three from 192.0.2.7 is over the cap: which one depends on
  // the order in which the loops took their headers.
  const auto closed = [&] {
    size_t n = 0;
    for (auto& client : relayed) n += client->WaitClosed(10ms) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 100 && closed() == 0; ++i) {
  }
  EXPECT_EQ(closed(), 1u);
  for (auto& check : checks) EXPECT_FALSE(check->WaitClosed(100ms));
  EXPECT_TRUE(WaitForLogMessage(server.LogPath(), "Too many connections from 192.0.2.7"));
  EXPECT_EQ(CountLog(server.LogPath(), "Rate limit exceeded for 127.0.0.1"), 0u);
}

TEST(ProxyOffTest, AHeaderIsJustAQuery) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "", kSections), port);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(Exchange(port, "PROXY TCP4 192.0.2.7 127.0.0.1 5555 43\r\nproxied.test\r\n"),
            "NOT FOUND");
  EXPECT_TRUE(WaitForLogMessage(server.LogPath(),
                                "Requested domain proxy tcp4 192.0.2.7 127.0.0.1 5555 43"));
}

}  // namespace
}  // namespace vireod::testing
