// What one client, or many, can hold of the built binary: time limits,
// connection caps, the rate limit, and listening on IPv6.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

const char* kSections = "[limits.test]\nrName = Limited\n";

bool IsRecord(const std::string& reply) {
  return reply.rfind("Domain Name: limits.test\n", 0) == 0 &&
         reply.find("\nRegistrant Name: Limited\n") != std::string::npos;
}

void RaiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// True when the server has closed the connection (EOF or reset) by now.
bool ClosedByServer(Client& client) {
  pollfd p{client.fd(), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char byte;
  return recv(client.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

size_t CountMessages(const std::string& log, std::string_view prefix) {
  const auto messages = LogMessages(log);
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
}

TEST(LimitsTest, OneAddressHoldsNoMoreThanItsCap) {
  RaiseFileLimit(16384);
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "MaxConnectionsPerIP = 32", kSections), port);
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<Client>> crowd;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, bad{0};
  {
    // Meanwhile another address is answered as usual.
    StoppingThreads others(stop);
    others.Add([&] {
      while (!stop) {
        Client client(port, "127.0.0.1", "127.0.0.3");
        client.Send("limits.test\r\n");
        ++(IsRecord(client.ReadToEnd()) ? answered : bad);
      }
    });
    for (int i = 0; i < 10000; ++i) {
      crowd.push_back(std::make_unique<Client>(port, "127.0.0.1", "127.0.0.2"));
      ASSERT_TRUE(crowd.back()->connected()) << i;
      if (i % 1000 == 999) {
        // The refused ones are closed by the server: let them go.
        std::erase_if(crowd, [](const auto& c) { return ClosedByServer(*c); });
      }
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::erase_if(crowd, [](const auto& c) { return ClosedByServer(*c); });
      return crowd.size() <= 32;
    }));
    EXPECT_EQ(crowd.size(), 32u);
    WaitUntil([&] { return answered >= 20; });
  }
  EXPECT_GE(answered, 20);
  EXPECT_EQ(bad, 0);
  // The refusals are logged once a minute, the refused connections not at all.
  EXPECT_EQ(CountLog(server.LogPath(), "Too many connections from 127.0.0.2"), 1u);
  EXPECT_EQ(CountMessages(server.LogPath(), "Client connected 127.0.0.2"), 32u);
}

TEST(LimitsTest, TimeoutEndsClientsThatMakeNoProgress) {
  const uint16_t port = FreePort();
  const std::string huge(16 << 20, 'x');
  Server server(DaemonConfig(port, "Timeout = 1",
                             std::string(kSections) + "[huge.test]\nrName = " + huge + "\n"),
                port);
  ASSERT_TRUE(server.started());
  const auto begin = std::chrono::steady_clock::now();

  Client idle(port);
  Client slow(port);    // a byte every 1.5 s: too slow
  Client steady(port);  // a byte every 0.3 s: within the limit
  Client not_reading(port);
  int small = 4096;
  setsockopt(not_reading.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  not_reading.Send("huge.test\r\n");

  std::thread slow_sender([&] {
    for (char c : std::string("lim")) {
      slow.Send(std::string(1, c));
      std::this_thread::sleep_for(1500ms);
    }
  });
  std::string steady_reply;
  std::thread steady_sender([&] {
    for (char c : std::string("limits.test\r\n")) {
      steady.Send(std::string(1, c));
      std::this_thread::sleep_for(300ms);
    }
    steady_reply = steady.ReadToEnd();
  });
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  slow_sender.join();
  steady_sender.join();
  EXPECT_TRUE(slow.WaitClosed(1s));
  EXPECT_TRUE(IsRecord(steady_reply));
  ASSERT_TRUE(WaitForLogMessage(server.LogPath(), "Write timed out.", 5s));
  EXPECT_EQ(CountLog(server.LogPath(), "Read timed out."), 2u);  // idle and slow
  EXPECT_EQ(CountLog(server.LogPath(), "Write timed out."), 1u);
}

TEST(LimitsTest, RateLimitAnswersWithoutLookingUpAndRefills) {
  const uint16_t port = FreePort();
  // One query a second, a minute's worth at once.
  Server server(DaemonConfig(port, "RateLimit = 60", kSections), port);
  ASSERT_TRUE(server.started());
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(IsRecord(Exchange(port, "limits.test\r\n"))) << i;
  // A slow (sanitizer) run earns a token for each second it took.
  int earned = 0;
  while (earned < 100 && IsRecord(Exchange(port, "limits.test\r\n"))) ++earned;
  EXPECT_LE(earned, 1 + (std::chrono::steady_clock::now() - first) / std::chrono::seconds(1));
  EXPECT_EQ(Exchange(port, "limits.test\r\n"), "RATE LIMIT EXCEEDED");
  // Another address has a bucket of its own.
  {
    Client other(port, "127.0.0.1", "127.0.0.4");
    other.Send("limits.test\r\n");
    EXPECT_TRUE(IsRecord(other.ReadToEnd()));
  }
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(IsRecord(Exchange(port, "limits.test\r\n")));
  EXPECT_EQ(Exchange(port, "limits.test\r\n"), "RATE LIMIT EXCEEDED");

  const size_t answered = 62u + static_cast<size_t>(earned);
  ASSERT_TRUE(
      WaitUntil([&] { return CountMessages(server.LogPath(), "Requested domain") == answered; }));
  EXPECT_EQ(CountLog(server.LogPath(), "Rate limit exceeded for 127.0.0.1"), 1u);
  // Refused queries leave no entries of their own.
  EXPECT_EQ(CountMessages(server.LogPath(), "Client connected"), answered);
}

// One query each from more addresses than the client table holds (made
// small for the test) neither resets a limited client's bucket nor gives
// each newcomer a bucket of its own: past the table's room they share
// their /24's, and its refusals are logged once.
TEST(LimitsTest, NoFloodOfAddressesResetsTheRateLimit) {
  const uint16_t port = FreePort();
  // 64 entries: 51 clients' own, 12 prefixes, one for every client.
  Server server(DaemonConfig(port, "RateLimit = 2", kSections), port, {},
                {{"VIREOD_TEST_CLIENT_TABLE_CAPACITY", "64"}});
  ASSERT_TRUE(server.started());
  const auto query = [&](const std::string& source) {
    Client client(port, "127.0.0.1", source.c_str());
    client.Send("limits.test\r\n");
    return client.ReadToEnd();
  };
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(IsRecord(query("127.0.0.2"))) << i;
  ASSERT_EQ(query("127.0.0.2"), "RATE LIMIT EXCEEDED");
  size_t answered = 0;
  for (int i = 1; i <= 200; ++i) answered += IsRecord(query("127.1.0." + std::to_string(i)));
  EXPECT_EQ(query("127.0.0.2"), "RATE LIMIT EXCEEDED");
  EXPECT_TRUE(IsRecord(query("127.2.0.1")));  // a /24 of its own
  // 50 own entries, then two tokens of 127.1.0.0/24 (a slow run earns a
  // token every 30 s).
  EXPECT_GE(answered, 52u);
  EXPECT_LE(answered, 52u + (std::chrono::steady_clock::now() - begin) / 30s);
  ASSERT_TRUE(WaitUntil([&] {
    return CountMessages(server.LogPath(), "Connection Closed Gracefully.") == 2 + answered + 1;
  }));
  EXPECT_EQ(CountLog(server.LogPath(), "Rate limit exceeded for 127.0.0.2"), 1u);
  EXPECT_EQ(CountMessages(server.LogPath(), "Rate limit exceeded for 127.1.0."), 1u);
}

// Tokens are taken per query: connections that send nothing (health checks,
// idle clients) cost none, and every line of a connection takes its own.
TEST(LimitsTest, RateLimitCountsQueriesNotConnections) {
  const uint16_t port = FreePort(), metrics = FreePort();
  Server server(
      DaemonConfig(port, "RateLimit = 3\nMetricsPort = " + std::to_string(metrics), kSections),
      port);
  ASSERT_TRUE(server.started());
  for (int i = 0; i < 10; ++i) {
    Client check(port);
    ASSERT_TRUE(check.connected());
  }
  ASSERT_TRUE(
      WaitUntil([&] { return CountLog(server.LogPath(), "Connection Closed Gracefully.") == 10; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsRecord(Exchange(port, "limits.test\r\n"))) << i;
  EXPECT_EQ(Exchange(port, "limits.test\r\n"), "RATE LIMIT EXCEEDED");

  // Two lines on one connection: two tokens, two lookups, one reply.
  {
    Client twice(port, "127.0.0.1", "127.0.0.5");
    twice.Send("limits.test\r\nlimits.test\r\n");
    EXPECT_TRUE(IsRecord(twice.ReadToEnd()));
  }
  {
    Client third(port, "127.0.0.1", "127.0.0.5");
    third.Send("limits.test\r\n");
    EXPECT_TRUE(IsRecord(third.ReadToEnd()));
  }
  {
    Client fourth(port, "127.0.0.1", "127.0.0.5");
    fourth.Send("limits.test\r\n");
    EXPECT_EQ(fourth.ReadToEnd(), "RATE LIMIT EXCEEDED");
  }
  // A second line over the limit is not looked up.
  for (int i = 0; i < 2; ++i) {
    Client single(port, "127.0.0.1", "127.0.0.6");
    single.Send("limits.test\r\n");
    EXPECT_TRUE(IsRecord(single.ReadToEnd()));
  }
  {
    Client last(port, "127.0.0.1", "127.0.0.6");
    last.Send("limits.test\r\nlimits.test\r\n");
    EXPECT_TRUE(IsRecord(last.ReadToEnd()));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return CountMessages(server.LogPath(), "Requested domain") == 3 + 3 + 3 &&
           CountLog(server.LogPath(), "Connection Closed Gracefully.") == 10 + 3 + 2 + 3;
  }));
  const auto samples = ScrapeMetrics(metrics);
  EXPECT_EQ(samples.at("vireod_queries_total{outcome=rate_limited,protocol=whois}"), 1 + 1 + 1);
  EXPECT_EQ(samples.at("vireod_queries_total{outcome=file,protocol=whois}"), 3 + 3 + 3);
  EXPECT_EQ(samples.at("vireod_connections_accepted_total{protocol=whois}"), 10 + 4 + 3 + 3);
}

// A request line must be complete within RequestTimeout of the connection's
// start, however steadily it drips in.
TEST(LimitsTest, RequestTimeoutEndsSlowDrip) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "RequestTimeout = 2", kSections), port);
  ASSERT_TRUE(server.started());
  Client drip(port);
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : std::string("limits.test\r\n")) {
    drip.Send(std::string(1, c));
    if ((closed = drip.WaitClosed(1s))) break;
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(WaitForLogMessage(server.LogPath(), "Read timed out."));
  EXPECT_EQ(CountMessages(server.LogPath(), "Requested domain"), 0u);
}

// Timeout alone measures progress: a client that sends a byte every half
// second is served, though it takes longer than Timeout in all.
TEST(LimitsTest, SteadyClientWithinTimeoutIsServed) {
  const uint16_t port = FreePort();
  Server server(
      DaemonConfig(port, "Timeout = 2", std::string(kSections) + "[slow.t]\nrName = Slow\n"), port);
  ASSERT_TRUE(server.started());
  Client steady(port);
  for (char c : std::string("slow.t\n")) {  // 7 bytes: 3.5 s
    steady.Send(std::string(1, c));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(steady.ReadToEnd().rfind("Domain Name: slow.t\n", 0), 0u);
}

TEST(LimitsTest, MaxConnectionsClosesTheExcessAtOnce) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "MaxConnections = 10\nMaxConnectionsPerIP = 0", kSections),
                port);
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 10; ++i) held.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(WaitUntil([&] { return CountMessages(server.LogPath(), "Client connected") == 10; }));
  Client excess(port);
  ASSERT_TRUE(excess.connected());
  EXPECT_TRUE(excess.WaitClosed(2s));
  EXPECT_EQ(excess.ReadToEnd(100ms), "");
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return IsRecord(Exchange(port, "limits.test\n")); }));
}

// Without MaxConnections, the descriptors set the cap: excess connections
// are closed at once, never left waiting in the backlog.
TEST(LimitsTest, DescriptorLimitClosesTheExcessAtOnce) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  TempDir dir;
  const uint16_t port = FreePort();
  WriteFile(dir.File("vireod.conf"), DaemonConfig(port, "MaxConnectionsPerIP = 0", kSections));
  Child child({{"--nofile=200:200", VireodBinary(), "-c", dir.File("vireod.conf"), "-r"},
               dir.path(),
               {},
               "/usr/bin/prlimit"});
  ASSERT_TRUE(WaitListening(port));
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(WaitUntil([&] {
    std::erase_if(crowd, [](const auto& c) { return ClosedByServer(*c); });
    return crowd.size() < 200;
  }));
  EXPECT_GT(crowd.size(), 100u);
  crowd.clear();
  EXPECT_TRUE(WaitUntil([&] { return IsRecord(Exchange(port, "limits.test\n")); }));
  child.Signal(SIGTERM);
  const auto status = child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(LimitsTest, Ipv6) {
  const uint16_t port = FreePort();
  Server server(
      "[Daemon]\nBind = 127.0.0.1, [::1]\nPort = " + std::to_string(port) + "\n" + kSections, port);
  ASSERT_TRUE(server.started());
  const std::string command = "whois -h ::1 -p " + std::to_string(port) + " limits.test 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  EXPECT_TRUE(IsRecord(output)) << output;
  ASSERT_TRUE(WaitForLogMessage(server.LogPath(), "Connection Closed Gracefully."));
  const std::string p = std::to_string(port);
  const auto messages = LogMessages(server.LogPath());
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.begin() + 5),
            (std::vector<std::string>{"Bind interfaces:", "127.0.0.1:" + p, "[::1]:" + p}));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Client connected [::1]:" + p),
            messages.end());
}

TEST(LimitsTest, Ipv6AnyAddressTakesOnlyIpv6) {
  const uint16_t port = FreePort();
  TempDir dir;
  WriteFile(dir.File("vireod.conf"),
            "[Daemon]\nBind = ::\nPort = " + std::to_string(port) + "\n" + kSections);
  Child child({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), {}, ""});
  ASSERT_TRUE(WaitForLogMessage(dir.File("vireod.log"), "Daemon Whois current status: Running"));
  {
    Client v6(port, "::1");
    ASSERT_TRUE(v6.connected());
    v6.Send("limits.test\n");
    EXPECT_TRUE(IsRecord(v6.ReadToEnd()));
  }
  EXPECT_FALSE(Client(port, "127.0.0.1").connected());
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.Wait());
}

}  // namespace
}  // namespace vireod::testing
