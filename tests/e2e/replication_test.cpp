// Several database servers: the suite's MariaDB and its replica, listed as
// "replica, primary". Rows are written to the primary and read, through
// replication, from the replica while it answers; stopping or freezing the
// replica moves the lookups to the primary without a lost row, and they
// come back once it answers again, and has what the primary had.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/mutex.h"
#include "config/database_hosts.h"
#include "lookup/whois_database.h"
#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

using Clock = std::chrono::steady_clock;

const char* kRowsSql =
    "DROP TABLE IF EXISTS whois_away; DELETE FROM whois;"
    "INSERT INTO whois (domain_name, rname) VALUES ('one.test', 'First'), ('two.test', 'Second');";

// "127.0.0.1:<replica>, 127.0.0.1:<primary>"
std::string ReplicaThenPrimary() {
  return "127.0.0.1:" + std::to_string(MariaDb::ReplicaPort()) +
         ", 127.0.0.1:" + std::to_string(MariaDb::Port());
}

std::string PortHost(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Both servers run and hold the same rows; a server a test stopped or froze
// is back.
class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MariaDb::ReplicaResume();
    ASSERT_TRUE(MariaDb::Start());
    ASSERT_TRUE(MariaDb::ReplicaStart());
    ASSERT_TRUE(MariaDb::Sql(kRowsSql));
    ASSERT_TRUE(MariaDb::SyncReplica());
  }
  void TearDown() override {
    MariaDb::ReplicaResume();
    MariaDb::ReplicaStart();
  }

  // While alive, the replica applies nothing it receives, also across a
  // stop and start; then it applies again (started by TearDown if it is
  // not running, and caught up by the next SetUp).
  class ReplicaBehind {
   public:
    ReplicaBehind() { EXPECT_TRUE(MariaDb::ReplicaApplyStop()); }
    ~ReplicaBehind() {
      if (!resumed_) MariaDb::ReplicaApplyStart();
    }
    bool Resume() {
      resumed_ = true;
      return MariaDb::ReplicaApplyStart();
    }

   private:
    bool resumed_ = false;
  };

  static std::unique_ptr<WhoisDatabase> Open(const std::string& hosts, size_t connections) {
    std::vector<DatabaseHost> list = ParseDatabaseHosts(hosts, nullptr);
    auto database = std::make_unique<WhoisDatabase>(
        DatabaseLogin{std::move(list), "whois", MariaDb::Password(), "whois"}, connections);
    std::string error;
    EXPECT_TRUE(database->Connect(&error)) << error;
    return database;
  }

  // The stats of the server written as `host`.
  static DatabaseHostStats Stats(const WhoisDatabase& database, const std::string& host) {
    for (const DatabaseHostStats& stats : database.HostStats())
      if (stats.host == host) return stats;
    ADD_FAILURE() << "no server " << host;
    return {};
  }

  // Lookups of one.test on `threads` threads until `stop`; counts outcomes
  // and the longest lookup.
  struct Load {
    std::atomic<int> found{0}, no_record{0}, failed{0};
    std::atomic<int64_t> longest_ms{0};
    std::atomic<bool> stop{false};
    StoppingThreads threads{stop};

    void Start(WhoisDatabase& database, int count) {
      for (int i = 0; i < count; ++i)
        threads.Add([this, &database] {
          while (!stop) {
            Record record;
            const auto begin = Clock::now();
            const DatabaseOutcome outcome = database.Find("one.test", &record, nullptr);
            const int64_t ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
            if (ms > longest_ms) longest_ms = ms;
            if (outcome == DatabaseOutcome::kFound && record.values[4] == "First") {
              ++found;
            } else if (outcome == DatabaseOutcome::kNoRecord) {
              ++no_record;
            } else {
              ++failed;
            }
            std::this_thread::sleep_for(2ms);
          }
        });
    }
  };
};

// Rows written to the primary are read from the replica, the first server
// that answers; a server that does not answer at all is passed over.
TEST_F(ReplicationTest, RowsComeFromTheFirstServerThatAnswers) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  const std::string nobody = PortHost(FreePort());
  for (const std::string& hosts : {replica + ", " + primary, nobody + ", " + replica}) {
    auto database = Open(hosts, 2);
    Record record;
    ASSERT_EQ(database->Find("two.test", &record, nullptr), DatabaseOutcome::kFound) << hosts;
    EXPECT_EQ(record.values[4], "Second");
    EXPECT_EQ(database->Find("none.test", &record, nullptr), DatabaseOutcome::kNoRecord);
    const DatabaseHostStats stats = Stats(*database, replica);
    EXPECT_TRUE(stats.up) << hosts;
    EXPECT_EQ(stats.connections, 2u) << hosts;
    EXPECT_EQ(stats.connect_failures, 0u) << hosts;
  }
  // The silent one is down, and holds no connection.
  auto database = Open(nobody + ", " + replica, 1);
  const DatabaseHostStats stats = Stats(*database, nobody);
  EXPECT_FALSE(stats.up);
  EXPECT_EQ(stats.connections, 0u);
  EXPECT_GE(stats.connect_failures, 1u);
  EXPECT_EQ(stats.connects, 0u);
  // A row written now reaches the replica, and so the lookups.
  ASSERT_TRUE(MariaDb::Sql("INSERT INTO whois (domain_name, rname) VALUES ('new.test', 'New');"));
  ASSERT_TRUE(MariaDb::SyncReplica());
  Record record;
  ASSERT_EQ(database->Find("new.test", &record, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(record.values[4], "New");
}

// A connection the server kills is a lost one: the SELECT runs again on
// the next server that answers, and the row is found.
TEST_F(ReplicationTest, KilledConnectionRunsTheSelectAgain) {
  auto database = Open(ReplicaThenPrimary(), 1);
  Record record;
  ASSERT_EQ(database->Find("one.test", &record, nullptr), DatabaseOutcome::kFound);
  const std::string kills = MariaDb::ReplicaValue(
      "SELECT GROUP_CONCAT(CONCAT('KILL ', id) SEPARATOR ';') FROM "
      "information_schema.PROCESSLIST WHERE user = 'whois'");
  ASSERT_EQ(kills.rfind("KILL ", 0), 0u) << kills;
  MariaDb::ReplicaValue(kills);
  ASSERT_EQ(database->Find("two.test", &record, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(record.values[4], "Second");
  EXPECT_EQ(database->Reconnects(), 1u);
}

// The replica stops under load: every lookup still finds its row (from the
// primary), and once moved no lookup tries the stopped replica again; when
// it is back, the prober brings every connection back to it.
TEST_F(ReplicationTest, StoppedFirstServerFailsOverAndComesBack) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  auto database = Open(ReplicaThenPrimary(), 4);
  ASSERT_EQ(Stats(*database, replica).connections, 4u);
  Load load;
  load.Start(*database, 4);
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(MariaDb::ReplicaStop());
  ASSERT_TRUE(WaitUntil([&] { return Stats(*database, primary).connections == 4; }, 6s));
  EXPECT_FALSE(Stats(*database, replica).up);
  // Lookups at full speed meanwhile: only the prober (every three seconds)
  // tries the replica, never a lookup.
  const uint64_t failures = Stats(*database, replica).connect_failures;
  const int found = load.found;
  std::this_thread::sleep_for(2s);
  EXPECT_LE(Stats(*database, replica).connect_failures, failures + 1);
  EXPECT_GT(load.found - found, 100);

  ASSERT_TRUE(MariaDb::ReplicaStart());
  EXPECT_TRUE(WaitUntil([&] { return Stats(*database, replica).connections == 4; }, 10s));
  EXPECT_TRUE(Stats(*database, replica).up);
  EXPECT_EQ(Stats(*database, primary).connections, 0u);
  // And the lookups are answered there.
  const std::string executed =
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'";
  const long before = std::atol(MariaDb::ReplicaValue(executed).c_str());
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(std::atol(MariaDb::ReplicaValue(executed).c_str()), before + 20);
  load.threads.Join();

  EXPECT_GT(load.found, 0);
  EXPECT_EQ(load.no_record, 0);
  EXPECT_EQ(load.failed, 0);
  EXPECT_LT(load.longest_ms, 5000);  // never more than one time limit
}

// A frozen replica (it takes connections and answers nothing) costs the
// lookups on it one share of the time limit, then nothing; after it thaws,
// the connections come back to it.
TEST_F(ReplicationTest, FrozenFirstServerFailsOverWithinTheTimeLimit) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  auto database = Open(ReplicaThenPrimary(), 2);
  ASSERT_TRUE(MariaDb::ReplicaPause());
  Record record;
  auto begin = Clock::now();
  ASSERT_EQ(database->Find("one.test", &record, nullptr), DatabaseOutcome::kFound);
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_EQ(record.values[4], "First");
  // The rest of the pool, and every lookup after, without waiting for the
  // frozen server.
  begin = Clock::now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(database->Find("one.test", &record, nullptr), DatabaseOutcome::kFound) << i;
  }
  EXPECT_LT(Clock::now() - begin, 1s);
  // Nothing is left on the frozen server (a connection closed there is
  // opened again by the prober, or by the lookup that needs it).
  EXPECT_EQ(Stats(*database, replica).connections, 0u);
  EXPECT_GE(Stats(*database, primary).connections, 1u);
  // A start meets the frozen server as well: within the time limit.
  begin = Clock::now();
  auto started = Open(ReplicaThenPrimary(), 2);
  EXPECT_LT(Clock::now() - begin, 5s);
  ASSERT_EQ(started->Find("two.test", &record, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(Stats(*started, primary).connections, 2u);

  ASSERT_TRUE(MariaDb::ReplicaResume());
  EXPECT_TRUE(WaitUntil(
      [&] {
        database->Find("one.test", &record, nullptr);
        return Stats(*database, replica).connections == 2;
      },
      10s));
  ASSERT_EQ(database->Find("two.test", &record, nullptr), DatabaseOutcome::kFound);
}

// The built vireod with MySQLDB = "replica, primary" under a bounded load
// of WHOIS queries while the replica stops and starts again: every reply is
// the record (the file has none: a failed lookup would show), and the
// metrics tell where the connections are.
TEST_F(ReplicationTest, VireodAnswersEveryQueryWhileTheReplicaStopsAndStarts) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  const uint16_t port = FreePort(), metrics = FreePort();
  const std::string keys = "UseMySQL = 1\nMySQLDB = " + ReplicaThenPrimary() +
                           "\nMySQLUser = whois\nMySQLPwd = " + MariaDb::Password() +
                           "\nMySQLConnections = 4\nMetricsPort = " + std::to_string(metrics) +
                           "\n";
  Server server(DaemonConfig(port, keys), port);
  ASSERT_TRUE(server.started());
  const auto sample = [&](const std::string& family, const std::string& host) {
    return ScrapeMetrics(metrics)[family + "{host=" + host + "}"];
  };
  const auto all_on = [&](const std::string& host) {
    const auto samples = ScrapeMetrics(metrics);
    return samples.at("vireod_database_connections{host=" + host + "}") == 4 &&
           samples.at("vireod_database_up{host=" + host + "}") == 1;
  };
  ASSERT_TRUE(all_on(replica));
  EXPECT_EQ(sample("vireod_database_connections", primary), 0);
  // The server after the one in use is watched too: up within a round of
  // the start, with the time a connection to it takes.
  EXPECT_TRUE(WaitUntil([&] { return sample("vireod_database_up", primary) == 1; }, 3s));
  for (const std::string& host : {replica, primary})
    EXPECT_GT(sample("vireod_database_connect_duration_seconds", host), 0) << host;
  // Each of these entries, once, by the end.
  const auto entries = [&](const std::string& prefix) {
    std::vector<LogEntry> found;
    for (const LogEntry& entry : ReadLog(server.LogPath()))
      if (entry.message.starts_with(prefix)) found.push_back(entry);
    return found;
  };
  const std::string lost_replica = "Database server " + replica + " lost: ",
                    failover =
                        "Lookups moved from database server " + replica + " to " + primary + ": ",
                    back = "Database server " + replica + " is back",
                    failback =
                        "Lookups moved back from database server " + primary + " to " + replica,
                    lost_primary = "Database server " + primary + " lost: ",
                    primary_back = "Database server " + primary + " is back";

  std::atomic<int> records{0}, not_found{0}, unavailable{0}, other{0};
  std::atomic<bool> stop{false};
  StoppingThreads clients(stop);
  for (int c = 0; c < 4; ++c)
    clients.Add([&] {
      while (!stop) {
        const std::string reply = Exchange(port, "one.test\r\n");
        if (reply.starts_with("Domain Name: one.test\n") &&
            reply.find("\nRegistrant Name: First\n") != std::string::npos) {
          ++records;
        } else if (reply == "NOT FOUND") {
          ++not_found;
        } else if (reply == "SERVICE UNAVAILABLE") {
          ++unavailable;
        } else {
          ++other;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(MariaDb::ReplicaStop());
  EXPECT_TRUE(WaitUntil([&] { return all_on(primary); }, 6s));
  EXPECT_EQ(sample("vireod_database_up", replica), 0);
  EXPECT_EQ(sample("vireod_database_connections", replica), 0);
  EXPECT_EQ(ScrapeMetrics(metrics)["vireod_ready{}"], 1);  // the primary answers
  EXPECT_TRUE(WaitUntil([&] { return !entries(failover).empty(); }, 3s));
  ASSERT_TRUE(MariaDb::ReplicaStart());
  EXPECT_TRUE(WaitUntil([&] { return all_on(replica); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !entries(failback).empty(); }, 3s));
  EXPECT_GE(sample("vireod_database_connects_total", replica), 8);  // four, and four again
  EXPECT_GE(sample("vireod_database_connects_total", primary), 4);
  for (const std::string& host : {replica, primary})
    EXPECT_GT(sample("vireod_database_query_duration_seconds_count", host), 0) << host;
  // The fallback stops: its loss shows while the lookups stay where they are.
  ASSERT_TRUE(MariaDb::Stop());
  EXPECT_TRUE(WaitUntil([&] { return sample("vireod_database_up", primary) == 0; }, 5s));
  EXPECT_TRUE(all_on(replica));
  ASSERT_TRUE(MariaDb::Start());
  EXPECT_TRUE(WaitUntil([&] { return sample("vireod_database_up", primary) == 1; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return !entries(primary_back).empty(); }, 3s));
  clients.Join();

  // The entries: each once, a loss and a failover with the client
  // library's reason.
  for (const std::string& prefix : {lost_replica, failover, lost_primary}) {
    const auto found = entries(prefix);
    ASSERT_EQ(found.size(), 1u) << prefix;
    EXPECT_EQ(found[0].type, "Warning") << prefix;
    EXPECT_GT(found[0].message.size(), prefix.size()) << prefix;
  }
  for (const std::string& message : {back, failback, primary_back}) {
    const auto found = entries(message);
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(found[0].message, message);
    EXPECT_EQ(found[0].type, "Info") << message;
  }

  EXPECT_GT(records, 100);
  EXPECT_EQ(not_found, 0);
  EXPECT_EQ(unavailable, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(CountLog(server.LogPath(), "Can't connect to database " + replica + " as user whois"),
            0u);
}

// A server that gives no replication position (here the replica, its
// position emptied while it does not replicate) is warned of once, has no
// lag, and serves as any other.
TEST_F(ReplicationTest, ServerWithoutAPositionIsWarnedOfOnceAndServes) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  const std::string position = MariaDb::ReplicaValue("SELECT @@gtid_slave_pos");
  ASSERT_FALSE(position.empty());
  MariaDb::ReplicaValue("STOP SLAVE; SET GLOBAL gtid_slave_pos = ''");
  struct Restore {
    std::string position;
    ~Restore() {
      MariaDb::ReplicaValue("SET GLOBAL gtid_slave_pos = '" + position + "'; START SLAVE");
    }
  } restore{position};
  ASSERT_EQ(MariaDb::ReplicaValue("SELECT @@gtid_current_pos"), "");

  Mutex mutex;
  std::vector<std::string> warnings;
  WhoisDatabase database(DatabaseLogin{ParseDatabaseHosts(ReplicaThenPrimary(), nullptr), "whois",
                                       MariaDb::Password(), "whois"},
                         2, WhoisDatabase::kTimeLimit, std::chrono::seconds(30),
                         [&](EventType, const std::string& warning) {
                           MutexLock lock(mutex);
                           warnings.push_back(warning);
                         });
  ASSERT_TRUE(database.Connect());
  const auto warned = [&] {
    MutexLock lock(mutex);
    return warnings;
  };
  ASSERT_TRUE(WaitUntil([&] { return Stats(database, primary).lag_known; }, 5s));
  std::this_thread::sleep_for(1500ms);  // another round of the prober's
  EXPECT_EQ(warned(), std::vector<std::string>{
                          "Database server " + replica +
                          " gives no replication position (@@gtid_current_pos): its lag is not "
                          "known, and connections come back to it as soon as it answers"});
  EXPECT_FALSE(Stats(database, replica).lag_known);
  EXPECT_EQ(Stats(database, primary).lag_seconds, 0);
  Record record;
  ASSERT_EQ(database.Find("two.test", &record, nullptr), DatabaseOutcome::kFound);
  EXPECT_EQ(Stats(database, replica).connections, 2u);
}

// The replica in use falls behind (it stops applying what it receives), a
// row goes and another comes on the primary, and the replica stops and
// starts again, still behind: vireod fails over to the primary and comes
// back only once the replica has caught up, so no query is ever answered
// with an older state of its name than one answered before it was asked;
// the replica's lag shows in the metrics meanwhile.
TEST_F(ReplicationTest, FailbackNeverTakesAnswersBackwards) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  ASSERT_TRUE(MariaDb::Sql("INSERT INTO whois (domain_name, rname) VALUES ('gone.test', 'Gone');"));
  ASSERT_TRUE(MariaDb::SyncReplica());
  const uint16_t port = FreePort(), metrics = FreePort();
  const std::string keys = "UseMySQL = 1\nMySQLDB = " + ReplicaThenPrimary() +
                           "\nMySQLUser = whois\nMySQLPwd = " + MariaDb::Password() +
                           "\nMySQLConnections = 4\nMetricsPort = " + std::to_string(metrics) +
                           "\n";
  Server server(DaemonConfig(port, keys), port);
  ASSERT_TRUE(server.started());
  // -1: no sample.
  const auto sample = [&](const std::string& family, const std::string& host) {
    const auto samples = ScrapeMetrics(metrics);
    const auto it = samples.find(family + "{host=" + host + "}");
    return it == samples.end() ? -1.0 : it->second;
  };
  const auto all_on = [&](const std::string& host) {
    return sample("vireod_database_connections", host) == 4 &&
           sample("vireod_database_up", host) == 1;
  };
  ASSERT_TRUE(WaitUntil([&] { return all_on(replica); }, 5s));

  // Each name's former and later state; when a reply first showed the
  // later one (steady-clock ns, 0: not yet).
  struct Name {
    const char* query;
    std::function<bool(const std::string&)> former, later;
    std::atomic<int64_t> first_later{0};
  };
  const auto record_of = [](const char* name) {
    return [name](const std::string& reply) {
      return reply.starts_with("Domain Name: " + std::string(name) + "\n");
    };
  };
  const auto not_found = [](const std::string& reply) { return reply == "NOT FOUND"; };
  Name names[] = {{"gone.test\r\n", record_of("gone.test"), not_found},
                  {"new.test\r\n", not_found, record_of("new.test")}};
  const auto now_ns = [] { return Clock::now().time_since_epoch().count(); };
  std::atomic<int> replies{0}, backwards{0}, other{0};
  std::atomic<bool> stop{false};
  StoppingThreads clients(stop);
  for (int c = 0; c < 3; ++c)
    clients.Add([&, c] {
      for (size_t i = c; !stop; ++i) {
        Name& name = names[i % 2];
        const int64_t asked = now_ns();
        const std::string reply = Exchange(port, name.query);
        if (name.later(reply)) {
          int64_t unset = 0;
          name.first_later.compare_exchange_strong(unset, now_ns());
        } else if (!name.former(reply)) {
          ++other;
        } else if (const int64_t later = name.first_later; later != 0 && later < asked) {
          ++backwards;
        }
        ++replies;
        std::this_thread::sleep_for(5ms);
      }
    });

  ReplicaBehind behind;
  ASSERT_TRUE(
      MariaDb::Sql("DELETE FROM whois WHERE domain_name = 'gone.test';"
                   "INSERT INTO whois (domain_name, rname) VALUES ('new.test', 'New');"));
  EXPECT_TRUE(WaitUntil([&] { return sample("vireod_database_lag_seconds", replica) >= 1; }, 5s));
  EXPECT_EQ(sample("vireod_database_lag_seconds", primary), 0);
  EXPECT_TRUE(all_on(replica));  // within MySQLMaxLag: still in use
  ASSERT_TRUE(MariaDb::ReplicaStop());
  ASSERT_TRUE(WaitUntil([&] { return all_on(primary); }, 6s));
  ASSERT_TRUE(MariaDb::ReplicaStart());
  // It answers again (the prober reads its position), and stays unused
  // for a few of the prober's rounds.
  EXPECT_TRUE(WaitUntil([&] { return sample("vireod_database_up", replica) == 1; }, 6s));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(all_on(primary));
  EXPECT_GE(sample("vireod_database_lag_seconds", replica), 3);
  // Caught up: the connections come back.
  ASSERT_TRUE(behind.Resume());
  EXPECT_TRUE(WaitUntil([&] { return all_on(replica); }, 10s));
  EXPECT_EQ(sample("vireod_database_lag_seconds", replica), 0);
  clients.Join();

  EXPECT_GT(replies, 100);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(other, 0);
  for (const Name& name : names) EXPECT_NE(name.first_later, 0) << name.query;
}

// The log entries a WhoisDatabase's prober makes, as "Warning text" and
// "Info text".
class Entries {
 public:
  DatabasePool::Report Report() {
    return [this](EventType type, const std::string& text) {
      MutexLock lock(mutex_);
      entries_.push_back((type == EventType::kWarning ? "Warning " : "Info ") + text);
    };
  }
  std::vector<std::string> Get() {
    MutexLock lock(mutex_);
    return entries_;
  }
  // Waits until `entry` is among them.
  bool Wait(const std::string& entry, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&] { return std::ranges::count(Get(), entry) > 0; }, timeout);
  }

 private:
  Mutex mutex_;
  std::vector<std::string> entries_ GUARDED_BY(mutex_);
};

// At the start, the servers that the start passed over are logged with the
// reason: one that refuses the user (here the replica, which lacks it), one
// that takes no connection. A start that finds none names each server once.
TEST_F(ReplicationTest, ServersPassedOverAtTheStartAreLoggedWithTheReason) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  const std::string nobody = PortHost(FreePort());
  // A user of the primary alone: not written to its binary log.
  const std::string drop = "SET sql_log_bin = 0; DROP USER IF EXISTS 'reader'@'127.0.0.1';";
  ASSERT_TRUE(MariaDb::Sql(drop + "CREATE USER 'reader'@'127.0.0.1' IDENTIFIED BY 'pw';" +
                           "GRANT SELECT ON whois.* TO 'reader'@'127.0.0.1';"));
  struct Drop {
    std::string sql;
    ~Drop() { MariaDb::Sql(sql); }
  } cleanup{drop};
  Entries entries;
  WhoisDatabase database(
      DatabaseLogin{ParseDatabaseHosts(nobody + ", " + replica + ", " + primary, nullptr), "reader",
                    "pw", "whois"},
      2, WhoisDatabase::kTimeLimit, std::chrono::seconds(30), entries.Report());
  std::string error;
  ASSERT_TRUE(database.Connect(&error)) << error;
  EXPECT_TRUE(WaitUntil([&] { return entries.Get().size() >= 2; }, 3s));
  std::this_thread::sleep_for(1500ms);  // another round: nothing new
  const std::vector<std::string> logged = entries.Get();
  ASSERT_EQ(logged.size(), 2u) << ::testing::PrintToString(logged);
  EXPECT_TRUE(FullMatch(logged[0], "Warning Database server " + nobody +
                                       " lost: Can't connect to server on '127.0.0.1' \\(\\d+\\)"))
      << logged[0];
  EXPECT_EQ(
      logged[1].rfind(
          "Warning Database server " + replica + " lost: Access denied for user 'reader'@", 0),
      0u)
      << logged[1];
  Record record;
  EXPECT_EQ(database.Find("one.test", &record, nullptr), DatabaseOutcome::kFound);

  // The built vireod with no server that answers.
  const std::string other = PortHost(FreePort());
  TempDir dir;
  WriteFile(dir.File("vireod.conf"),
            DaemonConfig(FreePort(), "UseMySQL = 1\nMySQLDB = " + nobody + ", " + other +
                                         "\nMySQLUser = whois\nMySQLPwd = x\n"));
  const RunResult result = RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), {}, ""});
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.status;
  const std::string refused = ": Can't connect to server on '127.0.0.1' \\(\\d+\\)";
  EXPECT_TRUE(FullMatch(result.err,
                        "vireod: cannot connect to any database server as user whois: " + nobody +
                            refused + "; " + other + refused + "\n"))
      << result.err;
}

// The replica in use falls behind by more than MySQLMaxLag (1 s here): the
// log says so, and that the lookups left it for that; once it has caught
// up, that it has and that they are back.
TEST_F(ReplicationTest, LagPastMaxLagIsLogged) {
  const std::string replica = PortHost(MariaDb::ReplicaPort());
  const std::string primary = PortHost(MariaDb::Port());
  Entries entries;
  WhoisDatabase database(DatabaseLogin{ParseDatabaseHosts(ReplicaThenPrimary(), nullptr), "whois",
                                       MariaDb::Password(), "whois"},
                         2, WhoisDatabase::kTimeLimit, std::chrono::seconds(1), entries.Report());
  ASSERT_TRUE(database.Connect());
  ReplicaBehind behind;
  ASSERT_TRUE(MariaDb::Sql("INSERT INTO whois (domain_name, rname) VALUES ('late.test', 'Late');"));
  const auto with_prefix = [&](const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& entry : entries.Get())
      if (entry.starts_with(prefix)) found.push_back(entry);
    return found;
  };
  const std::string lags = "Warning Database server " + replica + " lags ";
  EXPECT_TRUE(WaitUntil([&] { return !with_prefix(lags).empty(); }, 5s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !with_prefix("Warning Lookups moved from database server " + replica + " to " +
                            primary + ": it lags ")
                    .empty();
      },
      3s));
  ASSERT_TRUE(behind.Resume());
  EXPECT_TRUE(entries.Wait(
      "Info Database server " + replica + " caught up: 0 s behind (MySQLMaxLag 1)", 5s));
  EXPECT_TRUE(entries.Wait(
      "Info Lookups moved back from database server " + primary + " to " + replica, 5s));
  const std::vector<std::string> lagged = with_prefix(lags);
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_TRUE(lagged[0].ends_with(" s behind (MySQLMaxLag 1)")) << lagged[0];
  EXPECT_EQ(entries.Get().size(), 4u) << ::testing::PrintToString(entries.Get());
}

}  // namespace
}  // namespace vireod::testing
