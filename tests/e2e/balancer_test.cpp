// The scale-out recipe against real HAProxy: examples/haproxy.cfg, adapted
// only in its ports (and, where a test waits for the checks, their pace), in
// front of two vireod instances; clients come from loopback addresses of
// their own, as clients behind a balancer would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
const char* kSections = "[example.com]\nrName = Behind The Balancer\n";

bool IsRecord(const std::string& reply) {
  return reply.find("\nRegistrant Name: Behind The Balancer\n") != std::string::npos;
}

// `text` with its one occurrence of `from` replaced.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `text` with every occurrence of `from` (at least one) replaced.
std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
  EXPECT_NE(text.find(from), std::string::npos) << from;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The servers of HAProxy's statistics page: "backend/server" to status.
std::map<std::string, std::string> ServerStatus(uint16_t stats) {
  std::map<std::string, std::string> status;
  std::istringstream csv(Curl("'http://127.0.0.1:" + std::to_string(stats) + "/;csv'").body);
  std::string line;
  while (std::getline(csv, line)) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    std::string field;
    while (std::getline(row, field, ',')) fields.push_back(field);
    if (fields.size() > 17 && fields[1] != "FRONTEND" && fields[1] != "BACKEND" &&
        fields[0] != "# pxname" && fields[0] != "stats")
      status[fields[0] + "/" + fields[1]] = fields[17];
  }
  return status;
}

class BalancerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "no " << kHaproxy;
    Launch(
        {"RateLimit = 5\nMaxConnectionsPerIP = 2\n", "RateLimit = 5\nMaxConnectionsPerIP = 2\n"});
  }

  // Starts the two instances, with `keys` besides those the example names,
  // and HAProxy; `checks` in place of the example's pace of checks, unless
  // empty.
  void Launch(const std::array<std::string, 2>& keys, const std::string& checks = "") {
    for (auto* port : {&whois_[0], &whois_[1], &rdap_[0], &rdap_[1], &metrics_[0], &metrics_[1],
                       &front_whois_, &front_rdap_, &stats_})
      *port = FreePort();
    for (int i = 0; i < 2; ++i) {
      instances_[i] = std::make_unique<Server>(
          DaemonConfig(whois_[i],
                       "RdapPort = " + std::to_string(rdap_[i]) +
                           "\nRdapBind = 127.0.0.1\nProxyProtocol = 1\nRdapProxyProtocol = 0\n"
                           "TrustedProxies = 127.0.0.1\nMetricsPort = " +
                           std::to_string(metrics_[i]) + "\n" + keys[i],
                       kSections),
          whois_[i]);
      ASSERT_TRUE(instances_[i]->started()) << i;
    }
    std::string config = ReadFile(SourceDir() + "/examples/haproxy.cfg");
    config = ReplacedAll(config, "port 9301", "port " + std::to_string(metrics_[0]));
    config = ReplacedAll(config, "port 9302", "port " + std::to_string(metrics_[1]));
    if (!checks.empty()) config = ReplacedAll(config, "inter 2s fall 2 rise 2", checks);
    config = Replaced(config, "bind :43", "bind 127.0.0.1:" + std::to_string(front_whois_));
    config = Replaced(config, "bind :80", "bind 127.0.0.1:" + std::to_string(front_rdap_));
    config = Replaced(config, "bind 127.0.0.1:8404", "bind 127.0.0.1:" + std::to_string(stats_));
    config = Replaced(config, "vireod1 127.0.0.1:4301",
                      "vireod1 127.0.0.1:" + std::to_string(whois_[0]));
    config = Replaced(config, "vireod2 127.0.0.1:4302",
                      "vireod2 127.0.0.1:" + std::to_string(whois_[1]));
    config =
        Replaced(config, "vireod1 127.0.0.1:8301", "vireod1 127.0.0.1:" + std::to_string(rdap_[0]));
    config =
        Replaced(config, "vireod2 127.0.0.1:8302", "vireod2 127.0.0.1:" + std::to_string(rdap_[1]));
    WriteFile(dir_.File("haproxy.cfg"), config);
    // -db: in the foreground, as the test's own child.
    haproxy_ = std::make_unique<Child>(
        Child::Options{{"-db", "-f", dir_.File("haproxy.cfg")}, dir_.path(), {}, kHaproxy});
    ASSERT_TRUE(WaitListening(front_whois_) && WaitListening(front_rdap_) && WaitListening(stats_))
        << haproxy_->Stdout() << haproxy_->Stderr();
  }
  void TearDown() override {
    if (haproxy_) {
      haproxy_->Signal(SIGTERM);
      haproxy_->Wait();
    }
  }

  std::string Whois(const char* source, const std::string& query = "example.com") {
    Client client(front_whois_, "127.0.0.1", source);
    client.Send(query + "\r\n");
    return client.ReadToEnd(5s);
  }
  int Rdap(const char* source, const std::string& header = "",
           const std::string& name = "example.com") {
    return Curl("--interface " + std::string(source) +
                (header.empty() ? "" : " -H '" + header + "'") +
                " 'http://127.0.0.1:" + std::to_string(front_rdap_) + "/domain/" + name + "'")
        .status;
  }
  // GET /ready of instance `i`, directly.
  Http Ready(int i) { return Curl("'http://127.0.0.1:" + std::to_string(metrics_[i]) + "/ready'"); }
  size_t CountInLogs(const std::string& prefix) {
    size_t count = 0;
    for (auto& instance : instances_)
      if (instance)
        for (const std::string& message : LogMessages(instance->LogPath()))
          count += message.starts_with(prefix);
    return count;
  }

  TempDir dir_;
  uint16_t whois_[2] = {}, rdap_[2] = {}, metrics_[2] = {}, front_whois_ = 0, front_rdap_ = 0,
           stats_ = 0;
  std::unique_ptr<Server> instances_[2];
  std::unique_ptr<Child> haproxy_;
};

TEST_F(BalancerTest, ClientsKeepTheirAddressesAndLimitsAndChecksStayGreen) {
  // Both protocols name the clients, not the balancer.
  for (const char* client : {"127.0.0.9", "127.0.0.10"}) {
    EXPECT_TRUE(IsRecord(Whois(client))) << client;
    EXPECT_EQ(Rdap(client), 200) << client;
  }
  EXPECT_TRUE(WaitUntil([&] {
    return CountInLogs("Client connected 127.0.0.9:") == 1 &&
           CountInLogs("Client connected 127.0.0.10:") == 1 &&
           CountInLogs("RDAP request from 127.0.0.9") == 1 &&
           CountInLogs("RDAP request from 127.0.0.10") == 1;
  }));

  // RateLimit per client: a client (always sent to the same instance) has
  // its five, the next one is refused; another client is not affected.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(IsRecord(Whois("127.0.0.11"))) << i;
  EXPECT_EQ(Whois("127.0.0.11"), "RATE LIMIT EXCEEDED");
  EXPECT_TRUE(IsRecord(Whois("127.0.0.12")));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Rdap("127.0.0.13"), 200) << i;
  EXPECT_EQ(Rdap("127.0.0.13"), 429);
  EXPECT_EQ(Rdap("127.0.0.12"), 200);
  // A client that names itself in a Forwarded header of its own (here as
  // the balancer) is still counted as itself.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Rdap("127.0.0.16", "Forwarded: for=127.0.0.1"), 200) << i;
  EXPECT_EQ(Rdap("127.0.0.16", "Forwarded: for=127.0.0.1"), 429);
  EXPECT_TRUE(WaitUntil([&] { return CountInLogs("RDAP request from 127.0.0.16") == 5; }));
  EXPECT_EQ(CountInLogs("Rate limit exceeded for 127.0.0.16"), 1u);

  // MaxConnectionsPerIP per client: the third connection of one is closed.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(front_whois_, "127.0.0.1", "127.0.0.14"));
    ASSERT_TRUE(WaitUntil(
        [&] { return CountInLogs("Client connected 127.0.0.14:") == static_cast<size_t>(i + 1); }));
  }
  Client third(front_whois_, "127.0.0.1", "127.0.0.14");
  third.Send("example.com\r\n");
  EXPECT_EQ(third.ReadToEnd(5s), "");
  EXPECT_TRUE(IsRecord(Whois("127.0.0.15")));
  held.clear();

  // The checks (GET /ready every 2 s, on the metrics port) find both ready
  // and are never limited: every server stays UP.
  std::this_thread::sleep_for(4500ms);
  const auto status = ServerStatus(stats_);
  ASSERT_EQ(status.size(), 4u) << haproxy_->Stdout();
  for (const auto& [server, state] : status) EXPECT_EQ(state, "UP") << server;
  EXPECT_EQ(haproxy_->Stdout().find("is DOWN"), std::string::npos) << haproxy_->Stdout();
  for (auto& instance : instances_) {
    EXPECT_EQ(CountLog(instance->LogPath(), "RDAP request from 127.0.0.1"), 0u);
    EXPECT_EQ(CountLog(instance->LogPath(), "Rate limit exceeded for 127.0.0.1"), 0u);
    EXPECT_EQ(CountLog(instance->LogPath(), "Too many connections from 127.0.0.1"), 0u);
  }
}

// One instance stops: every query HAProxy can retry (a connection it cannot
// make) goes to the other, for clients of either instance.
TEST_F(BalancerTest, StoppingOneInstanceLosesNoQuery) {
  const char* clients[] = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"};
  for (const char* client : clients) ASSERT_TRUE(IsRecord(Whois(client))) << client;
  const auto status = instances_[0]->Stop();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Two rounds: within the clients' rate limit, even on one instance.
  for (int round = 0; round < 2; ++round) {
    for (const char* client : clients) {
      EXPECT_TRUE(IsRecord(Whois(client))) << client << " " << round;
      EXPECT_EQ(Rdap(client), 200) << client << " " << round;
    }
  }
}

// Two instances of which the first reads the replica, the second the
// primary; db.test is a row of the database alone. Checks every half
// second, so that a test waits for them a moment only.
class BalancerDatabaseTest : public BalancerTest {
 protected:
  void SetUp() override {
    if (access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "no " << kHaproxy;
    MariaDb::ReplicaResume();
    ASSERT_TRUE(MariaDb::Start());
    ASSERT_TRUE(MariaDb::ReplicaStart());
    ASSERT_TRUE(MariaDb::Sql(
        "DROP TABLE IF EXISTS whois_away; DELETE FROM whois;"
        "INSERT INTO whois (domain_name, rname) VALUES ('db.test', 'Behind The Balancer');"));
    ASSERT_TRUE(MariaDb::SyncReplica());
    const auto keys = [](uint16_t port) {
      return "UseMySQL = 1\nMySQLDB = 127.0.0.1:" + std::to_string(port) +
             "\nMySQLUser = whois\nMySQLPwd = " + MariaDb::Password() + "\n";
    };
    Launch({keys(MariaDb::ReplicaPort()), keys(MariaDb::Port())}, "inter 500ms fall 2 rise 2");
  }
  void TearDown() override {
    BalancerTest::TearDown();
    MariaDb::ReplicaStart();
  }

  // Whether the balancer has both of instance `i`'s servers UP.
  bool Up(int i) {
    const std::string name = "vireod" + std::to_string(i + 1);
    const auto status = ServerStatus(stats_);
    const auto up = [&](const std::string& server) {
      const auto it = status.find(server);
      return it != status.end() && it->second == "UP";
    };
    return up("whois/" + name) && up("rdap/" + name);
  }
  bool Down(int i) {
    const std::string name = "vireod" + std::to_string(i + 1);
    auto status = ServerStatus(stats_);
    return status["whois/" + name].starts_with("DOWN") &&
           status["rdap/" + name].starts_with("DOWN");
  }
  // Queries of db.test instance `i` has logged.
  size_t Served(int i) { return CountLog(instances_[i]->LogPath(), "Requested domain db.test"); }
};

// The first instance loses its database: its /ready says so, the checks
// take it out, and its clients are answered by the other instance, never
// with SERVICE UNAVAILABLE; once the database is back, so is the instance.
TEST_F(BalancerDatabaseTest, AnInstanceWithoutItsDatabaseIsTakenOutAndComesBack) {
  ASSERT_TRUE(WaitUntil([&] { return Up(0) && Up(1); }, 5s));
  const char* clients[] = {"127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34",
                           "127.0.0.35", "127.0.0.36", "127.0.0.37", "127.0.0.38"};
  for (const char* client : clients) ASSERT_TRUE(IsRecord(Whois(client, "db.test"))) << client;
  // With eight clients, the first instance has some (else this shows nothing).
  const size_t first = Served(0);
  ASSERT_GT(first, 0u);
  ASSERT_EQ(Ready(0).status, 200);

  ASSERT_TRUE(MariaDb::ReplicaStop());
  EXPECT_TRUE(WaitUntil([&] { return Ready(0).status == 503; }, 10s));
  Http ready = Ready(0);
  EXPECT_TRUE(FullMatch(ready.body, "no database server answered for \\d+ s\n")) << ready.body;
  EXPECT_EQ(ready.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(WaitUntil([&] { return Down(0); }, 5s)) << haproxy_->Stdout();
  EXPECT_TRUE(Up(1));
  for (const char* client : clients) {
    const std::string reply = Whois(client, "db.test");
    EXPECT_TRUE(IsRecord(reply)) << client << ": " << reply;
    EXPECT_EQ(Rdap(client, "", "db.test"), 200) << client;
  }
  EXPECT_EQ(Served(0), first);

  ASSERT_TRUE(MariaDb::ReplicaStart());
  EXPECT_TRUE(WaitUntil([&] { return Up(0); }, 10s)) << haproxy_->Stdout();
  EXPECT_EQ(Ready(0).body, "ready\n");
  for (const char* client : clients) EXPECT_TRUE(IsRecord(Whois(client, "db.test"))) << client;
  EXPECT_GT(Served(0), first);
}

}  // namespace
}  // namespace vireod::testing
