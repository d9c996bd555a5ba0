// The database disappearing under load.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

// With one connection, and with a pool of four.
class FaultTest : public ::testing::TestWithParam<int> {};

TEST_P(FaultTest, DatabaseKilledAndRestartedDuringLoad) {
  ASSERT_TRUE(MariaDb::Start());
  ASSERT_TRUE(MariaDb::Sql(
      "DROP TABLE IF EXISTS whois_away; DELETE FROM whois;"
      "INSERT INTO whois (domain_name, rname, temail) VALUES ('both.test', 'From DB', 't@db');"
      "INSERT INTO whois (domain_name, rname, temail) VALUES ('dbonly.test', 'DB Only', 't@db');"));
  const uint16_t port = FreePort();
  Server server(
      DaemonConfig(
          port, MariaDb::DaemonKeys() + "MySQLConnections = " + std::to_string(GetParam()) + "\n",
          "[both.test]\nrName = From File\nns1 = ns.both.test\n"),
      port, {}, MariaDb::ClientEnv());
  ASSERT_TRUE(server.started());

  // The only complete answers there are.
  const auto classify = [](const std::string& reply) -> std::string {
    const auto lines = std::count(reply.begin(), reply.end(), '\n');
    // dbonly.test while the database is down: never NOT FOUND.
    if (reply == "SERVICE UNAVAILABLE") return "unavailable";
    if (lines == 46 && reply.ends_with("Tech Email: t@db\n") &&
        reply.find("Registrant Name: From DB\n") != std::string::npos)
      return "db";
    if (lines == 46 && reply.ends_with("Tech Email: t@db\n") &&
        reply.find("Registrant Name: DB Only\n") != std::string::npos)
      return "db";
    if (lines == 56 && reply.find("Registrant Name: From File\n") != std::string::npos &&
        reply.ends_with("Name Server: \n"))
      return "file";
    return "broken";
  };

  std::atomic<bool> stop{false};
  std::atomic<int> db{0}, file{0}, unavailable{0}, broken{0};
  StoppingThreads clients(stop);
  for (int c = 0; c < 8; ++c)
    clients.Add([&, c] {
      while (!stop) {
        const std::string kind =
            classify(Exchange(port, c % 2 ? "both.test\r\n" : "dbonly.test\r\n"));
        if (kind == "db")
          ++db;
        else if (kind == "file")
          ++file;
        else if (kind == "unavailable")
          ++unavailable;
        else
          ++broken;
      }
    });

  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(MariaDb::Kill());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(server.child().Running());
    ASSERT_TRUE(MariaDb::Start());
  }
  std::this_thread::sleep_for(200ms);
  clients.Join();

  EXPECT_EQ(broken, 0);
  EXPECT_GT(db, 0);
  EXPECT_GT(file + unavailable, 0);  // answered while the database was down
  ASSERT_TRUE(server.child().Running());
  // The server is back: once the second without attempts has passed, the
  // next lookup answers from the database.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(classify(Exchange(port, "both.test\r\n")), "db");
}

INSTANTIATE_TEST_SUITE_P(Connections, FaultTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace vireod::testing
