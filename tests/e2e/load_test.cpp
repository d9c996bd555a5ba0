// The built binary under many clients, misbehaving clients and a stop
// during traffic. These also run under the thread sanitizer.
#include <signal.h>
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

const char* kSections = "[load.test]\nrName = Load Tester\nns1 = ns1.load.test\n";

bool IsLoadRecord(const std::string& reply) {
  return reply.rfind("Domain Name: load.test\n", 0) == 0 && reply.ends_with("Name Server: \n") &&
         std::count(reply.begin(), reply.end(), '\n') == 56;
}

void RaiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Waits until the server's thread count settles back to `threads`.
bool WaitThreads(pid_t pid, size_t threads, std::chrono::milliseconds timeout = 10s) {
  return WaitUntil([&] { return CountThreads(pid) <= threads; }, timeout);
}

// Load from one address: the per-address cap is lifted for these.
const char* kNoCap = "MaxConnectionsPerIP = 0";

TEST(LoadTest, ManyClientsAtOnce) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, kNoCap, kSections), port);
  ASSERT_TRUE(server.started());
  constexpr int kClients = 48, kRequests = 40;
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequests; ++r) {
        const std::string reply = Exchange(port, (c + r) % 2 ? "LOAD.test\r\n" : "missing.test\n");
        const bool ok = (c + r) % 2 ? IsLoadRecord(reply) : reply == "NOT FOUND";
        ++(ok ? good : bad);
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(good, kClients * kRequests);
  ASSERT_TRUE(WaitForLog(server.LogPath(), [](const std::vector<LogEntry>& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
             return e.message == "Connection Closed Gracefully.";
           }) == kClients * kRequests;
  }));
}

// Runs `clients` threads of `requests` exchanges each; every third attempt
// is a client that resets before sending anything. Returns the bad replies.
int Traffic(uint16_t port, int clients, int requests) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int r = 0; r < requests; ++r) {
        if (r % 3 == 0) {
          Client client(port);
          client.Reset();
        } else if (!IsLoadRecord(Exchange(port, "load.test\r\n"))) {
          ++bad;
        }
      }
    });
  for (auto& t : threads) t.join();
  return bad;
}

TEST(LoadTest, NoDescriptorThreadOrMemoryGrowthAcrossManyConnections) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "", kSections), port);
  ASSERT_TRUE(server.started());
  const pid_t pid = server.child().pid();
  // The first round lets the allocator and the thread stack cache reach
  // their working size; the second must not grow anything.
  EXPECT_EQ(Traffic(port, 8, 300), 0);
  const size_t threads = SettledThreads(pid), fds = CountFds(pid);
  const long rss = RssKiB(pid);

  EXPECT_EQ(Traffic(port, 8, 1500), 0);
  EXPECT_TRUE(WaitThreads(pid, threads));
  EXPECT_EQ(CountThreads(pid), threads);
  // The last connections may still be closing when the last client has its
  // reply: the count must come back, not stay above.
  EXPECT_TRUE(WaitUntil([&] { return CountFds(pid) <= fds; }, 5s)) << CountFds(pid) << " > " << fds;
#ifndef VIREOD_SANITIZED  // sanitizers keep freed memory in quarantine
  EXPECT_LT(RssKiB(pid) - rss, 2048) << "RSS grew from " << rss << " KiB";
#else
  (void)rss;
#endif
}

TEST(LoadTest, StopDuringTraffic) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "", kSections), port);
  ASSERT_TRUE(server.started());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, bad{0};
  StoppingThreads clients(stop);
  for (int c = 0; c < 16; ++c)
    clients.Add([&] {
      while (!stop) {
        const std::string reply = Exchange(port, "load.test\r\n");
        if (IsLoadRecord(reply))
          ++answered;
        else if (!reply.empty() && reply != "<connect failed>")
          ++bad;  // cut replies are errors
      }
    });
  ASSERT_TRUE(WaitUntil([&] { return answered >= 300; }, 30s)) << answered;
  const auto status = server.Stop(SIGTERM);
  clients.Join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << *status << server.child().Stderr();
  EXPECT_EQ(bad, 0);
}

// Idle connections cost no thread; a stop ends every one of them.
TEST(LoadTest, TenThousandIdleThenTrafficThenStop) {
  RaiseFileLimit(16384);
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, kNoCap, kSections), port);
  ASSERT_TRUE(server.started());
  const pid_t pid = server.child().pid();
  const size_t threads = SettledThreads(pid);
  constexpr int kIdle = 10000;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % 10);
    idle.push_back(std::make_unique<Client>(port, "127.0.0.1", source.c_str()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ASSERT_TRUE(WaitForLog(
      server.LogPath(),
      [](const std::vector<LogEntry>& entries) {
        return std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
                 return e.message.starts_with("Client connected");
               }) == kIdle;
      },
      30s));
  EXPECT_EQ(CountThreads(pid), threads);

  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int r = 0; r < 50; ++r) bad += !IsLoadRecord(Exchange(port, "load.test\n"));
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);

  const auto begin = std::chrono::steady_clock::now();
  const auto status = server.Stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << *status << server.child().Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  for (auto& client : idle) EXPECT_TRUE(client->WaitClosed(2s));
  EXPECT_EQ(CountLog(server.LogPath(), "Connection Closed Gracefully."), kIdle + 400u);
}

TEST(LoadTest, MisbehavingClients) {
  const uint16_t port = FreePort();
  // Resets come faster than the server sees them: lift the per-address cap.
  Server server(DaemonConfig(port, kNoCap, kSections), port);
  ASSERT_TRUE(server.started());

  // One byte every 100 ms.
  std::thread slow([port] {
    Client client(port);
    for (char c : std::string("load.test\r\n")) {
      client.Send(std::string(1, c));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(IsLoadRecord(client.ReadToEnd()));
  });

  // Resets in the middle of a request and in the middle of the reply.
  for (int i = 0; i < 50; ++i) {
    Client mid_request(port);
    mid_request.Send("load.te");
    mid_request.Reset();
    Client mid_reply(port);
    int small = 1;
    setsockopt(mid_reply.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    mid_reply.Send("load.test\r\n");
    mid_reply.Reset();
  }
  // Meanwhile well-behaved clients are served.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(IsLoadRecord(Exchange(port, "load.test\n")));
  slow.join();
  EXPECT_TRUE(server.child().Running());
}

TEST(LoadTest, ConfigurationReplacedWhileLookupsRun) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "", "[swap.test]\nrName = v0\n"), port);
  ASSERT_TRUE(server.started());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, answered{0};
  StoppingThreads clients(stop);
  for (int c = 0; c < 4; ++c)
    clients.Add([&] {
      while (!stop) {
        const std::string reply = Exchange(port, "swap.test\n");
        if (reply.rfind("Domain Name: swap.test\n", 0) == 0 &&
            reply.find("\nRegistrant Name: v") != std::string::npos)
          ++answered;
        else
          ++bad;
      }
    });
  const std::string next = server.dir().File("next.conf");
  for (int i = 1; i <= 100; ++i) {
    WriteFile(next, DaemonConfig(port, "", "[swap.test]\nrName = v" + std::to_string(i) + "\n"));
    ASSERT_EQ(rename(next.c_str(), server.ConfigPath().c_str()), 0);
    std::this_thread::sleep_for(5ms);
  }
  clients.Join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(answered, 0);
  // The very next lookup sees the last version.
  EXPECT_NE(Exchange(port, "swap.test\n").find("\nRegistrant Name: v100\n"), std::string::npos);
}

}  // namespace
}  // namespace vireod::testing
