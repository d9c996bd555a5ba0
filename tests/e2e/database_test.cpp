// The built binary with the whois table of the private MariaDB server.
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/rdap_conformance.h"
#include "e2e/rdap_name_table.h"
#include "lookup/record.h"
#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

// The one row that SetUp leaves in the table, with 46 columns: the name, three dates and 14 for
// each of three contacts. It mixes set values with NULLs, a non-ASCII street and an e-mail with a
// NUL byte inside, so one lookup covers how each of them is printed.
const char* kRowSql =
    "INSERT INTO whois (domain_name, created, updated, expire, "
    "rname, rgender, rorg, rstreet1, rstreet2, rcity, rstate, rzip, rcountry, "
    "rphone, rphoneext, rfax, rfaxext, remail, "
    "aname, agender, aorg, astreet1, astreet2, acity, astate, azip, acountry, "
    "aphone, aphoneext, afax, afaxext, aemail, "
    "tname, tgender, torg, tstreet1, tstreet2, tcity, tstate, tzip, tcountry, "
    "tphone, tphoneext, tfax, tfaxext, temail) VALUES ("
    "'db.test', '2009-03-14 10:22:31', '2024-02-01 08:15:00', NULL, "
    "'Maria Schmidt', 'F', 'Test GmbH', 'Hauptstraße 12', NULL, 'Berlin', 'BE', '10115', 'DE', "
    "'+49.30123', NULL, '+49.30124', NULL, CONCAT('maria@db.test', CHAR(0), 'hidden'), "
    "'Admin', NULL, NULL, NULL, NULL, 'Potsdam', NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, "
    "'Tech', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, 'tech@db.test');";

// What kRowSql has to come out as, byte for byte. A NULL column keeps its line, with the label and
// the space after it but no value, and the e-mail ends before its NUL byte, so "hidden" must not
// appear. Any change to the row needs the same change here, because the tests compare the whole
// reply.
const char* kDbReply =
    "Domain Name: db.test\n"
    "Created On: 2009-03-14 10:22:31\n"
    "Last Updated On: 2024-02-01 08:15:00\n"
    "Expiration Date: \n"
    "Registrant Name: Maria Schmidt\n"
    "Registrant Gender: F\n"
    "Registrant Organisation: Test GmbH\n"
    "Registrant Street1: Hauptstraße 12\n"
    "Registrant Street2: \n"
    "Registrant City: Berlin\n"
    "Registrant State/Province: BE\n"
    "Registrant Postal Code: 10115\n"
    "Registrant Country: DE\n"
    "Registrant Phone: +49.30123\n"
    "Registrant Phone Ext.: \n"
    "Registrant FAX: +49.30124\n"
    "Registrant FAX Ext.: \n"
    "Registrant Email: maria@db.test\n"
    "Admin Name: Admin\n"
    "Admin Gender: \n"
    "Admin Organisation: \n"
    "Admin Street1: \n"
    "Admin Street2: \n"
    "Admin City: Potsdam\n"
    "Admin State/Province: \n"
    "Admin Postal Code: \n"
    "Admin Country: \n"
    "Admin Phone: \n"
    "Admin Phone Ext.: \n"
    "Admin FAX: \n"
    "Admin FAX Ext.: \n"
    "Admin Email: \n"
    "Tech Name: Tech\n"
    "Tech Gender: \n"
    "Tech Organisation: \n"
    "Tech Street1: \n"
    "Tech Street2: \n"
    "Tech City: \n"
    "Tech State/Province: \n"
    "Tech Postal Code: \n"
    "Tech Country: \n"
    "Tech Phone: \n"
    "Tech Phone Ext.: \n"
    "Tech FAX: \n"
    "Tech FAX Ext.: \n"
    "Tech Email: tech@db.test\n";

// Both stores know db.test; only the file knows file.test.
const char* kSections =
    "[db.test]\nrName = From The File\nns1 = ns1.db.test\n"
    "[file.test]\nrName = File Only\nns1 = ns1.file.test\n";

// Now, and a file's last change, as RDAP writes times.
std::string Rfc3339(time_t time) {
  // The text takes 20 characters and a terminating NUL, well within 32 bytes, for years of four
  // digits. Its fixed width and UTC make string order the same as time order, which the RDAP test
  // uses when it compares dates with >= and <=.
  char date[32];
  tm utc{};
  gmtime_r(&time, &utc);
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return date;
}
// Whole seconds, so two calls around a request can give the same text; comparisons with it must
// allow equality.
std::string Rfc3339Now() { return Rfc3339(time(nullptr)); }
// An empty string when the file can't be looked at: it equals no date, so a comparison with a real
// one fails instead of passing by chance.
std::string FileChanged(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? Rfc3339(st.st_mtime) : "";
}

// The full text of the log entry: the start tests compare it for equality inside a list of
// messages. The reason for the failure is not part of it; at a refused start that goes to stderr.
const std::string kConnectWarning = "Can't connect to database 127.0.0.1 as user whois";
const std::string kSelectWarning = "Can't execute SELECT query form `whois` table";

// The tests share one MariaDB server, and several of them stop it, freeze it or change its
// settings. SetUp therefore brings server and table back to a known state, and each test starts
// its own service on a port of its own.
class DatabaseTest : public ::testing::Test {
 protected:
  // Runs before each test and also starts the server again if the test before left it stopped.
  // whois_away is the name FailingStatementIsLoggedAndFallsBack moves the table to, so a copy left
  // behind must go before that rename can work again. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_TRUE(MariaDb::Start());
    ASSERT_TRUE(
        MariaDb::Sql(std::string("DROP TABLE IF EXISTS whois_away; DELETE FROM whois;") + kRowSql));
  }
  // Starts a service that has both stores, the table and kSections. `keys` is appended to the
  // database keys as further configuration lines, and `level` goes to -l; the default of 2 is the
  // level at which the tests find the database warnings in the log. The caller still has to check
  // started().
  std::unique_ptr<Server> Start(const std::string& level = "2", const std::string& keys = "") {
    const uint16_t port = FreePort();
    return std::make_unique<Server>(DaemonConfig(port, MariaDb::DaemonKeys() + keys, kSections),
                                    port, std::vector<std::string>{"-l", level},
                                    MariaDb::ClientEnv());
  }
};

TEST_F(DatabaseTest, RowWinsOverTheFileAndMissesFallBack) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  // The query is in capitals and the row is not. The file has a db.test section too, so a reply
  // equal to kDbReply proves that the row was used.
  EXPECT_EQ(Exchange(server->port(), "DB.test\r\n"), kDbReply);
  const std::string file = Exchange(server->port(), "file.test\r\n");
  // 13 characters of "Domain Name: " and 9 of "file.test" make the 22 compared.
  EXPECT_EQ(file.substr(0, 22), "Domain Name: file.test");
  // The 46 lines that a row gives as well, and ten more that a record from the file has for its
  // name servers.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 56);
  EXPECT_EQ(Exchange(server->port(), "nowhere.test\r\n"), "NOT FOUND");
  // Pasted into the statement's text, this name would close the quote and match every row. NOT
  // FOUND, with no warning in the log below, shows that it is compared as a plain value.
  EXPECT_EQ(Exchange(server->port(), "x' OR '1'='1\r\n"), "NOT FOUND");
  const std::string log = ReadFile(server->LogPath());
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  EXPECT_EQ(log.find(MariaDb::Password()), std::string::npos);
}

TEST_F(DatabaseTest, FailingStatementIsLoggedAndFallsBack) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  // With the table gone the connection still works and the SELECT fails, which sets this case
  // apart from a server that can't be reached: it has a warning of its own.
  ASSERT_TRUE(MariaDb::Sql("RENAME TABLE whois TO whois_away;"));
  const std::string reply = Exchange(server->port(), "db.test\r\n");
  EXPECT_NE(reply.find("Registrant Name: From The File\n"), std::string::npos) << reply;
  EXPECT_EQ(CountLog(server->LogPath(), kSelectWarning), 1u);
  // Without a record in the file the reply must not say the domain is free.
  EXPECT_EQ(Exchange(server->port(), "nowhere.test\r\n"), "SERVICE UNAVAILABLE");
  // One warning for each failed lookup: unlike the connection warning, this one is not held back
  // when it comes twice in quick succession.
  EXPECT_EQ(CountLog(server->LogPath(), kSelectWarning), 2u);
  // The running service has to pick the table up again without a restart, and a name without a
  // record may be called NOT FOUND again.
  ASSERT_TRUE(MariaDb::Sql("RENAME TABLE whois_away TO whois;"));
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  EXPECT_EQ(Exchange(server->port(), "nowhere.test\r\n"), "NOT FOUND");
}

// The server stops and starts: the file answers meanwhile; the log says
// that it was lost, why, and that it is back, once each, and the connection
// warning once (held back for a minute, and counted).
TEST_F(DatabaseTest, ServerStoppedAndStartedAgain) {
  const uint16_t metrics = FreePort();
  auto server = Start("2", "MetricsPort = " + std::to_string(metrics) + "\n");
  ASSERT_TRUE(server->started());
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  ASSERT_TRUE(MariaDb::Stop());
  // Two lookups in each of three rounds make six failed ones. The log gets one warning for them,
  // while the counters below must reach 6.
  for (int i = 0; i < 3; ++i) {
    const std::string reply = Exchange(server->port(), "db.test\r\n");
    EXPECT_NE(reply.find("Registrant Name: From The File\n"), std::string::npos) << reply;
    EXPECT_EQ(Exchange(server->port(), "nowhere.test\r\n"), "SERVICE UNAVAILABLE");
  }
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);
  // at() throws when a sample is missing, so the select counter has to be exported even while it
  // is 0.
  const auto scraped = ScrapeMetrics(metrics);
  EXPECT_EQ(scraped.at("vireod_database_warnings_total{warning=connect}"), 6);
  EXPECT_EQ(scraped.at("vireod_database_connect_warnings_total{}"), 6);
  EXPECT_EQ(scraped.at("vireod_database_select_warnings_total{}"), 0);
  // Finds entries by how they begin, because the "lost" message goes on with a reason whose
  // wording is not fixed here.
  const auto entries = [&](const std::string& prefix) {
    std::vector<LogEntry> found;
    for (const LogEntry& entry : ReadLog(server->LogPath()))
      if (entry.message.starts_with(prefix)) found.push_back(entry);
    return found;
  };
  const std::string lost = "Database server 127.0.0.1 lost: ";
  // Waits, since the entry need not be there yet when the replies to the lookups have arrived.
  EXPECT_TRUE(WaitUntil([&] { return !entries(lost).empty(); }, 3s));
  ASSERT_TRUE(MariaDb::Start());
  // No lookup is sent between the server's start and this entry, so the service has to notice the
  // return by itself and not through a client's query.
  EXPECT_TRUE(WaitForLogMessage(server->LogPath(), "Database server 127.0.0.1 is back", 6s));
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);
  const auto lost_entries = entries(lost);
  ASSERT_EQ(lost_entries.size(), 1u);
  EXPECT_EQ(lost_entries[0].type, "Warning");
  // Longer than the prefix means that some reason follows it.
  EXPECT_GT(lost_entries[0].message.size(), lost.size());  // the client library's reason
  const auto back_entries = entries("Database server 127.0.0.1 is back");
  ASSERT_EQ(back_entries.size(), 1u);
  EXPECT_EQ(back_entries[0].type, "Info");
}

// The server closes idle connections (wait_timeout): the pool counts only
// those it can use, the server stays up, nothing is logged, and the next
// lookup answers from the database.
TEST_F(DatabaseTest, ConnectionsTheServerClosedAreNotCounted) {
  const std::string timeout = MariaDb::Value("SELECT @@global.wait_timeout");
  // Without the old value the statement in Restore would be incomplete and the short timeout would
  // stay on the shared server, so the test ends before changing anything.
  ASSERT_FALSE(timeout.empty());
  // Puts the timeout back in a destructor, so that it happens after a failed ASSERT too, which
  // returns from the test early. Later tests use the same server.
  struct Restore {
    std::string timeout;
    ~Restore() { MariaDb::Sql("SET GLOBAL wait_timeout = " + timeout); }
  } restore{timeout};
  // Must come before the service starts: a session takes its wait_timeout from the global value
  // when it connects, and connections already open would keep the old one.
  ASSERT_TRUE(MariaDb::Sql("SET GLOBAL wait_timeout = 2"));
  const uint16_t metrics = FreePort();
  auto server = Start("2", "MySQLConnections = 4\nMetricsPort = " + std::to_string(metrics) + "\n");
  ASSERT_TRUE(server->started());
  const auto sample = [&](const std::string& name) {
    return ScrapeMetrics(metrics)[name + "{host=127.0.0.1}"];
  };
  // All four connections are open before the first lookup is sent.
  EXPECT_EQ(sample("vireod_database_connections"), 4);
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  // The server drops a connection after 2 seconds of idling, and 6 seconds leave time for the
  // service to notice. The count has to reach 0 while the next check still finds the server up.
  EXPECT_TRUE(WaitUntil([&] { return sample("vireod_database_connections") == 0; }, 6s));
  EXPECT_EQ(sample("vireod_database_up"), 1);
  EXPECT_EQ(ScrapeMetrics(metrics)["vireod_ready{}"], 1);
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  // The lookup opened the one connection it needed; the pool is not filled up to four again.
  EXPECT_EQ(sample("vireod_database_connections"), 1);
  EXPECT_EQ(sample("vireod_database_up"), 1);
  // The two lookups from the database, one before and one after the connections were closed.
  EXPECT_GE(sample("vireod_database_query_duration_seconds_count"), 2);
  EXPECT_GT(sample("vireod_database_connect_duration_seconds"), 0);
  const std::string log = ReadFile(server->LogPath());
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
}

TEST_F(DatabaseTest, WarningsAreQuietBelowLevelTwo) {
  auto server = Start("1");
  ASSERT_TRUE(server->started());
  // The lookup that follows now fails on the database and falls back, which is the case that logs
  // a connection warning at level 2.
  ASSERT_TRUE(MariaDb::Stop());
  EXPECT_NE(Exchange(server->port(), "db.test\r\n").find("From The File"), std::string::npos);
  ASSERT_TRUE(MariaDb::Start());
  EXPECT_EQ(ReadFile(server->LogPath()).find("Warning"), std::string::npos);
}

TEST_F(DatabaseTest, RefusedLoginStopsTheStart) {
  // A wrong password and an empty one: both have to be refused by the server and reported in the
  // same way.
  for (const char* password : {"wrong-password", ""}) {
    TempDir dir;
    const uint16_t port = FreePort();
    std::string keys = MariaDb::DaemonKeys();
    // Cuts the keys at MySQLPwd and writes that line anew. Whatever DaemonKeys puts after it is
    // lost as well, so a key that this test needs has to stand before it.
    keys = keys.substr(0, keys.find("MySQLPwd")) + "MySQLPwd = " + password + "\n";
    WriteFile(dir.File("vireod.conf"), DaemonConfig(port, keys));
    const RunResult result =
        RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), MariaDb::ClientEnv(), ""});
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.status;
    // Compares the beginning only: after the @ comes the client's host as the server sees it,
    // which can differ between machines.
    EXPECT_EQ(result.err.rfind("vireod: cannot connect to database 127.0.0.1 as user whois: "
                               "Access denied for user 'whois'@",
                               0),
              0u)
        << result.err;
    EXPECT_EQ(result.err.find(MariaDb::Password()), std::string::npos);
    // The whole list in order, so an additional entry fails the test just as a missing one does.
    // The warning stands between "Start" and "Stop", at index 2, where its type is checked below.
    EXPECT_EQ(
        LogMessages(dir.File("vireod.log")),
        (std::vector<std::string>{"Daemon Whois current status: Start Pending", "Start",
                                  kConnectWarning, "Stop", "Daemon Whois current status: Running"}))
        << password;
    const auto entries = ReadLog(dir.File("vireod.log"));
    EXPECT_EQ(entries[2].type, "Warning");
  }
}

// The password from a file (as systemd's LoadCredential= hands it over)
// logs in, wins over MySQLPwd, and shows up nowhere.
TEST_F(DatabaseTest, PasswordFromAFile) {
  TempDir credentials;
  // The newline at the end, as an editor or echo leaves it, is not part of the password; the login
  // works only if the service drops it.
  WriteFile(credentials.File("mysql-password"), MariaDb::Password() + "\n");
  // Once as an absolute path and once as a bare name. The service runs in another directory, so
  // the bare name can be found only through CREDENTIALS_DIRECTORY.
  for (const std::string& path :
       {credentials.File("mysql-password"), std::string("mysql-password")}) {
    std::map<std::string, std::string> env = MariaDb::ClientEnv();
    env["CREDENTIALS_DIRECTORY"] = credentials.path();
    const uint16_t port = FreePort();
    // MySQLPwd is wrong on purpose: the row in the reply proves that the password came from the
    // file.
    Server server(
        DaemonConfig(port, MariaDb::DaemonKeys("wrong-password") + "MySQLPwdFile = " + path,
                     kSections),
        port, {"-l", "3"}, env);
    ASSERT_TRUE(server.started()) << path;
    EXPECT_EQ(Exchange(port, "db.test\r\n"), kDbReply) << path;
    // Stopped before stderr and the log are searched, so that output written during the stop is
    // covered too.
    EXPECT_EQ(server.Stop(), 0);
    const std::string err = server.child().Stderr();
    EXPECT_NE(err.find("warning: 'MySQLPwd' is not used: 'MySQLPwdFile' wins"), std::string::npos)
        << err;
    EXPECT_EQ(err.find(MariaDb::Password()), std::string::npos);
    EXPECT_EQ(ReadFile(server.LogPath()).find(MariaDb::Password()), std::string::npos);
  }
}

// A frozen server still completes TCP handshakes in the kernel: only the
// client's own time limits end the wait for its answer.
struct ResumeOnExit {
  // As a destructor it also runs when an ASSERT leaves the test early. A server left frozen would
  // hold up the SetUp of the next test.
  ~ResumeOnExit() { MariaDb::Resume(); }
};

TEST_F(DatabaseTest, UnresponsiveServerIsGivenUpAndUsedAgainWhenItAnswers) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  {
    // The block ends the freeze before the second half of the test, which needs a server that
    // answers.
    ResumeOnExit resume;
    ASSERT_TRUE(MariaDb::Pause());
    Client client(server->port());
    client.Send("db.test\r\n");
    const auto begin = std::chrono::steady_clock::now();
    // Far more than the 7 seconds allowed below, so a slow service fails on the measured time with
    // its reply still read in full.
    const std::string reply = client.ReadToEnd(60s);
    EXPECT_NE(reply.find("Registrant Name: From The File\n"), std::string::npos) << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 7s);  // one time limit
    EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);
  }
  // After a failed attempt the service leaves the server alone for a second. A lookup within that
  // second would be answered from the file.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  // Still the one warning from the freeze: connecting again adds none.
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);
}

TEST_F(DatabaseTest, UnresponsiveServerAtStartStopsTheStart) {
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), DaemonConfig(FreePort(), MariaDb::DaemonKeys()));
  ResumeOnExit resume;
  // Frozen before the service is run, so its very first connection hangs. The start must end with
  // status 1 and the same log as a refused login, not wait for ever.
  ASSERT_TRUE(MariaDb::Pause());
  const RunResult result =
      RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), MariaDb::ClientEnv(), ""}, 60s);
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.status;
  EXPECT_EQ(
      LogMessages(dir.File("vireod.log")),
      (std::vector<std::string>{"Daemon Whois current status: Start Pending", "Start",
                                kConnectWarning, "Stop", "Daemon Whois current status: Running"}));
}

// Four connections and a frozen server: no lookup waits for more than one
// time limit, the file answers meanwhile, and a stop does not wait either.
TEST_F(DatabaseTest, PoolWithAFrozenServer) {
  // Twelve clients for four connections: most lookups find no connection free, and those must not
  // queue up behind one time limit after another.
  auto server = Start("2", "MySQLConnections = 4\n");
  ASSERT_TRUE(server->started());
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  ResumeOnExit resume;
  ASSERT_TRUE(MariaDb::Pause());
  std::atomic<int> from_file{0}, slow{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i)
    clients.emplace_back([&] {
      const auto begin = std::chrono::steady_clock::now();
      // Each client measures its own wait. The 30 seconds for reading leave room above the limit
      // of 7, so a lookup that waited too long is counted in `slow` and not cut off.
      const std::string reply = Exchange(server->port(), "db.test\r\n", 30s);
      if (std::chrono::steady_clock::now() - begin > 7s) ++slow;
      // Picks the counter first and then increments it, so each reply lands in exactly one of the
      // two and they add up to 12.
      ++(reply.find("Registrant Name: From The File\n") != std::string::npos ? from_file : other);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(from_file, 12);
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(other, 0);
  // A lookup in flight when the stop comes: the stop waits for it, once.
  Client late(server->port());
  late.Send("db.test\r\n");
  std::this_thread::sleep_for(1200ms);  // the next attempt on the frozen server has begun
  // A second lookup while the first is still under way. If the stop waited for their time limits
  // one after the other, the waits would add up.
  Client later(server->port());
  later.Send("db.test\r\n");
  const auto begin = std::chrono::steady_clock::now();
  const auto status = server->Stop();
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 7s);
}

TEST_F(DatabaseTest, FourByteCharactersComeBackByteForByte) {
  // SET NAMES makes the server read the statement as utf8mb4. The name holds two characters of
  // four bytes each, U+1F600 and U+2000B, which MariaDB's three-byte utf8 cannot carry, so a
  // connection or column using that would damage them.
  ASSERT_TRUE(
      MariaDb::Sql("SET NAMES utf8mb4; INSERT INTO whois (domain_name, rname, rcity) VALUES "
                   "('emoji.test', 'Ana \xF0\x9F\x98\x80 \xF0\xA0\x80\x8B', 'K\xC3\xB6ln');"));
  auto server = Start();
  ASSERT_TRUE(server->started());
  const std::string reply = Exchange(server->port(), "emoji.test\r\n");
  // The line breaks on both sides make this a check of the whole value: a byte lost or added at
  // either end fails it.
  EXPECT_NE(reply.find("\nRegistrant Name: Ana \xF0\x9F\x98\x80 \xF0\xA0\x80\x8B\n"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\nRegistrant City: K\xC3\xB6ln\n"), std::string::npos);
}

TEST_F(DatabaseTest, IdnLookupFindsTheOtherForm) {
  // A row under the A-label; a file record under the U-label.
  ASSERT_TRUE(MariaDb::Sql(
      "INSERT INTO whois (domain_name, rname) VALUES ('xn--mnchen-3ya.test', 'Row');"));
  const uint16_t port = FreePort();
  // The literal is split because a \x escape takes in every hex digit after it: the c of "cher"
  // would become part of \xBC.
  const std::string sections =
      "[b\xC3\xBC"
      "cher.test]\nrName = Section\n";
  // The run without IdnLookup comes first as the control: the same two queries find nothing there,
  // so what the second run finds is due to the key.
  for (const bool on : {false, true}) {
    Server server(
        DaemonConfig(port, MariaDb::DaemonKeys() + (on ? "IdnLookup = 1\n" : ""), sections), port,
        {}, MariaDb::ClientEnv());
    ASSERT_TRUE(server.started());
    // A capital Ü, so the name has to be lower-cased before it is turned into the A-label under
    // which the row is stored.
    const std::string row = Exchange(port,
                                     "M\xC3\x9C"
                                     "nchen.test\r\n");  // MÜnchen
    const std::string section = Exchange(port, "xn--bcher-kva.test\r\n");
    if (!on) {
      EXPECT_EQ(row, "NOT FOUND");
      EXPECT_EQ(section, "NOT FOUND");
      continue;
    }
    // The record found, unchanged: a row shows its own name.
    EXPECT_EQ(row.rfind("Domain Name: xn--mnchen-3ya.test\nCreated On: ", 0), 0u) << row;
    EXPECT_NE(row.find("\nRegistrant Name: Row\n"), std::string::npos);
    EXPECT_NE(section.find("\nRegistrant Name: Section\n"), std::string::npos) << section;
    // Debian's whois client sends a Unicode name as its A-label.
    FILE* pipe = popen(("whois -h 127.0.0.1 -p " + std::to_string(port) +
                        " b\xC3\xBC"
                        "cher.test 2>&1")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    EXPECT_NE(output.find("Registrant Name: Section"), std::string::npos) << output;
    // The log names the key that was asked for.
    EXPECT_EQ(CountLog(server.LogPath(), "Requested domain xn--bcher-kva.test"), 2u);
  }
}

// With a table that still compares names by an accent-, case- and
// emoji-blind collation, neither protocol answers one name with another's
// record; names stored with capitals are still found.
TEST_F(DatabaseTest, CollationMatchesAreNotTheRecord) {
  // A database of its own, so the table the other tests use keeps its collation.
  ASSERT_TRUE(MariaDb::CreateCaseInsensitiveTable("whois_ci"));
  ASSERT_TRUE(
      MariaDb::Sql("SET NAMES utf8mb4; INSERT INTO whois_ci.whois (domain_name, rname) VALUES "
                   "('b\xC3\xBC"
                   "cher.example', 'Umlaut'), ('\xF0\x9F\x98\x80.example', 'Grin'), "
                   "('Mixed.Example', 'Mixed');"));
  const uint16_t port = FreePort(), rdap = FreePort();
  auto env = MariaDb::ClientEnv();
  env["LANG"] = "C.UTF-8";  // lower-cases beyond ASCII, as the packaged unit does
  Server server(DaemonConfig(port, MariaDb::DaemonKeys("", "whois_ci") + "RdapPort = " +
                                       std::to_string(rdap) + "\nRdapBind = 127.0.0.1\n"),
                port, {}, env);
  ASSERT_TRUE(server.started());
  // Gives the registrant's name or, in a reply without that line, the reply itself, so "NOT FOUND"
  // can be compared directly. For "Umlaut", `value` points just behind the label and the text up
  // to the next line break is returned.
  const auto rname = [&](const std::string& query) {
    const std::string reply = Exchange(port, query + "\r\n");
    const std::string label = "\nRegistrant Name: ";
    const size_t at = reply.find(label);
    if (at == std::string::npos) return reply;
    const size_t value = at + label.size();
    return reply.substr(value, reply.find('\n', value) - value);
  };
  // To the accent-blind collation this equals the stored "bücher.example", so the server does hand
  // over a row, and the service has to see that its name is another one.
  EXPECT_EQ(rname("bucher.example"), "NOT FOUND");
  // U+1F642 was never stored, U+1F600 was; the collation takes the two for equal.
  EXPECT_EQ(rname("\xF0\x9F\x99\x82.example"), "NOT FOUND");
  EXPECT_EQ(rname("b\xC3\xBC"
                  "cher.example"),
            "Umlaut");
  EXPECT_EQ(rname("B\xC3\x9C"
                  "CHER.EXAMPLE"),
            "Umlaut");
  EXPECT_EQ(rname("\xF0\x9F\x98\x80.example"), "Grin");
  // The check on names must not be so strict that it compares capitals: the row is stored as
  // "Mixed.Example" and has to be found.
  EXPECT_EQ(rname("Mixed.Example"), "Mixed");
  const auto status = [&](const std::string& path) {
    const std::string command =
        "curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(rdap) + path +
        "'";
    FILE* pipe = popen(command.c_str(), "r");
    // Three digits and the terminating NUL fit in. Zeroed first, so the result is an empty string,
    // which equals no status, when curl prints nothing.
    char code[8] = {};
    fgets(code, sizeof code, pipe);
    pclose(pipe);
    return std::string(code);
  };
  EXPECT_EQ(status("/domain/bucher.example"), "404");
  // The same ü as in the row, as its two UTF-8 bytes in percent-encoding.
  EXPECT_EQ(status("/domain/b%C3%BCcher.example"), "200");
  EXPECT_EQ(status("/domain/mixed.example"), "200");
}

// The RDAP name table from the database: the schema's table, and one whose
// collation ignores case and accents, which hands over rows of other names
// ("İzmir.example" for "izmir.example").
TEST_F(DatabaseTest, RdapNameTable) {
  ASSERT_TRUE(MariaDb::CreateCaseInsensitiveTable("whois_ci"));
  // The same rows go into both tables, so a difference between the two runs comes from the
  // collation.
  ASSERT_TRUE(MariaDb::Sql(StoredNameRows("whois") + StoredNameRows("whois_ci.whois")));
  auto env = MariaDb::ClientEnv();
  env["LANG"] = "C.UTF-8";
  for (const char* database : {"whois", "whois_ci"}) {
    // Adds the database's name to failures reported from inside ExpectRdapNameTable, which would
    // look the same for both runs otherwise.
    SCOPED_TRACE(database);
    const uint16_t port = FreePort(), rdap = FreePort();
    Server server(DaemonConfig(port, MariaDb::DaemonKeys("", database) + "RdapPort = " +
                                         std::to_string(rdap) + "\nRdapBind = 127.0.0.1\n"),
                  port, {}, env);
    ASSERT_TRUE(server.started());
    ExpectRdapNameTable(rdap);
  }
}

// Redaction gives the same reply from either store (the file's has its
// name-server lines besides).
TEST_F(DatabaseTest, RedactedReplyIsTheSameFromEitherStore) {
  std::string columns = "domain_name", values = "'red.test'", section = "[red.test]\n";
  // Builds the columns, the values and the file's section in one pass, so both stores hold the
  // same data. It starts at 1 because the name, field 0, is set above. Field 2 becomes "2001-01-02
  // 00:00:00" and field 4 becomes "v4"; as each value is different, two fields mixed up would
  // show.
  for (size_t i = 1; i < kDatabaseFieldCount; ++i) {
    // Dates for the three date columns, as the server writes them.
    const std::string value =
        i <= 3 ? "2001-01-0" + std::to_string(i) + " 00:00:00" : "v" + std::to_string(i);
    columns += std::string(",") + std::string(kWhoisFields[i].column);
    values += ",'" + value + "'";
    section += std::string(kWhoisFields[i].config_key) + " = " + value + "\n";
  }
  ASSERT_TRUE(MariaDb::Sql("INSERT INTO whois (" + columns + ") VALUES (" + values + ");"));
  std::string replies[2];
  for (int from_database = 0; from_database < 2; ++from_database) {
    const uint16_t port = FreePort();
    // Run 0 has no database keys and answers from the file; run 1 has both stores, and the row
    // wins. The loop variable is also the index into `replies`.
    const std::string keys =
        (from_database ? MariaDb::DaemonKeys() : std::string()) + "RedactContacts = 1\n";
    Server server(DaemonConfig(port, keys, section), port, {}, MariaDb::ClientEnv());
    ASSERT_TRUE(server.started());
    replies[from_database] = Exchange(port, "red.test\r\n");
  }
  // Shows that redaction took place at all: two replies that were both left unredacted would pass
  // the comparison below as well.
  EXPECT_NE(replies[1].find("\nRegistrant Name: REDACTED FOR PRIVACY\n"), std::string::npos)
      << replies[1];
  EXPECT_EQ(std::count(replies[1].begin(), replies[1].end(), '\n'), 46);
  // The row's 46 lines have to be the beginning of the file's reply; what the file adds comes
  // after them.
  EXPECT_EQ(replies[0].substr(0, replies[1].size()), replies[1]);
}

// Executions of prepared statements since the server started: vireod's
// SELECTs, and nothing the tests themselves run. (Com_select moves with
// them, but also with any plain SELECT.)
long StatementsExecuted() {
  // The script's directory argument is a macro joined to the literal before it, so it has to be
  // defined as a string literal.
  const std::string command = "echo \"SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'\" | " +
                              SourceDir() + "/tests/support/mariadb.sh sql " VIREOD_MARIADB_DIR;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string output;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // A script that failed gives -1, like a pipe that did not open or output of another form, so no
  // failure can pass for a count.
  if (pclose(pipe) != 0) return -1;
  const auto match = FullMatch(output, "Variable_name\tValue\nCom_stmt_execute\t(\\d+)\n");
  return match ? std::stol((*match)[1]) : -1;
}

// With RecordCacheSeconds, a flood of one name over many connections costs
// one SELECT; every query is still logged, answered and counted as one
// from the database.
TEST_F(DatabaseTest, RecordCacheFloodCostsOneSelect) {
  const uint16_t metrics = FreePort();
  auto server = Start("2", "RecordCacheSeconds = 60\nMySQLConnections = 4\nMetricsPort = " +
                               std::to_string(metrics) + "\n");
  ASSERT_TRUE(server->started());
  // The counter belongs to the shared server and already holds what earlier tests did, so only the
  // difference is meaningful.
  const long before = StatementsExecuted();
  ASSERT_GE(before, 0);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> same{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&] {
      // Each comparison adds 1 or 0; the sum reaches 320 only if every reply was the complete
      // record.
      for (int i = 0; i < kEach; ++i) same += Exchange(server->port(), "db.test\r\n") == kDbReply;
    });
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(same, kThreads * kEach);
  // "No row" is kept too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(server->port(), "nowhere.test\r\n"), "NOT FOUND");
  // 8 times 40 queries for db.test and 5 for nowhere.test cost one SELECT for each name. The
  // clients start together on an empty cache, so those that arrive while the first SELECT is
  // running have to share its answer.
  EXPECT_EQ(StatementsExecuted() - before, 2);

  EXPECT_EQ(CountLog(server->LogPath(), "Requested domain db.test"),
            static_cast<size_t>(kThreads * kEach));
  const auto samples = ScrapeMetrics(metrics);
  EXPECT_EQ(samples.at("vireod_record_cache_misses_total{}"), 2);
  // 320 - 1 + 4 = 323: everything but the first query for each name. With the 2 misses that makes
  // the 325 queries sent.
  EXPECT_EQ(samples.at("vireod_record_cache_hits_total{}"), kThreads * kEach - 1 + 4);
  EXPECT_EQ(samples.at("vireod_record_cache_entries{}"), 2);
  EXPECT_GT(samples.at("vireod_record_cache_bytes{}"), 2000);
  // Answers from the cache count as "database" here, although the access log calls them "cache".
  EXPECT_EQ(samples.at("vireod_queries_total{outcome=database,protocol=whois}"), kThreads * kEach);
  EXPECT_EQ(samples.at("vireod_queries_total{outcome=not_found,protocol=whois}"), 5);
}

// The access log names the server that answered, as MySQLDB names it: with
// the record, from the record cache too, and with "no row" before the file
// answers or nothing does.
TEST_F(DatabaseTest, AccessLogNamesTheServerThatAnswered) {
  auto server = Start("2", "RecordCacheSeconds = 60\nAccessLog = access.log\n");
  ASSERT_TRUE(server->started());
  // The order matters: the first db.test fills the cache and the second is answered from it. They
  // are sent one by one, so the lines of the log come in the same order.
  for (const char* query : {"db.test\r\n", "db.test\r\n", "file.test\r\n", "nowhere.test\r\n"})
    Exchange(server->port(), query);
  std::vector<std::string> lines;
  std::istringstream log(ReadFile(server->dir().File("access.log")));
  for (std::string line; std::getline(log, line);) {
    // Expects key, outcome and database in this order within a line. A line that does not match is
    // kept whole, so the failing comparison shows it.
    const auto found = FullMatch(
        line, R"re(.*"key":"([a-z.]+)","outcome":"([a-z_]+)",.*"database":"([^"]*)".*)re");
    lines.push_back(found ? (*found)[1] + " " + (*found)[2] + " " + (*found)[3] : line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"db.test database 127.0.0.1",
                                             "db.test cache 127.0.0.1", "file.test file 127.0.0.1",
                                             "nowhere.test not_found 127.0.0.1"}));
}

// An expired answer is fetched again; a server that cannot be reached is
// never kept: SERVICE UNAVAILABLE while it is down, the record once it is
// back.
TEST_F(DatabaseTest, RecordCacheExpiresAndKeepsNoFailure) {
  // This name has no section in the file. While the server is down nothing can answer in its
  // place, so a kept failure or a kept record would show in the reply.
  ASSERT_TRUE(MariaDb::Sql("INSERT INTO whois (domain_name, rname) VALUES ('kept.test', 'One');"));
  auto server = Start("2", "RecordCacheSeconds = 1\n");
  ASSERT_TRUE(server->started());
  const long before = StatementsExecuted();
  const auto rname = [&] {
    const std::string reply = Exchange(server->port(), "kept.test\r\n");
    const size_t at = reply.find("\nRegistrant Name: ");
    // 18 is the length of "\nRegistrant Name: ". The search for the end of the line starts at `at
    // + 1` to pass over the line break the label begins with.
    return at == std::string::npos ? reply
                                   : reply.substr(at + 18, reply.find('\n', at + 1) - at - 18);
  };
  EXPECT_EQ(rname(), "One");
  ASSERT_TRUE(MariaDb::Sql("UPDATE whois SET rname = 'Two' WHERE domain_name = 'kept.test';"));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(rname(), "Two");
  // One SELECT before the expiry and one after it. Read before the server is stopped, because a
  // restart sets its counters back to zero.
  EXPECT_EQ(StatementsExecuted() - before, 2);

  ASSERT_TRUE(MariaDb::Stop());
  std::this_thread::sleep_for(1100ms);  // past the lifetime of the last answer
  EXPECT_EQ(rname(), "SERVICE UNAVAILABLE");
  EXPECT_EQ(rname(), "SERVICE UNAVAILABLE");
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);  // the second held back
  ASSERT_TRUE(MariaDb::Start());
  std::this_thread::sleep_for(1100ms);  // past the second without attempts
  EXPECT_EQ(rname(), "Two");
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);
}

// The same data gives the same RDAP, whichever store holds it, over HTTPS:
// valid by the conformance test's schema, and only the age of the data
// differs: the time of the query for a row, the file's last change for a
// section.
TEST_F(DatabaseTest, RdapIsTheSameFromEitherStore) {
  // The columns left out are NULL, just as the section below leaves out their keys, so both stores
  // lack the same fields.
  ASSERT_TRUE(MariaDb::Sql(
      "INSERT INTO whois (domain_name, created, rname, rorg, rcity, rcountry, remail, tname) "
      "VALUES ('same.test', '2009-03-14 10:22:31', 'Ana', 'Org', 'Lyon', 'FR', 'a@same.test', "
      "'Tech');"));
  const std::string section =
      "[same.test]\nCreated = 2009-03-14 10:22:31\nrName = Ana\nrOrg = Org\nrCity = Lyon\n"
      "rCountry = FR\nrEmail = a@same.test\ntName = Tech\n";
  TempDir keys;
  // The certificate signs itself, so curl is given the same file as its CA. It is made for the
  // address that the request uses.
  ASSERT_EQ(
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-days 2 -subj /CN=127.0.0.1 -keyout " +
                   keys.File("key.pem") + " -out " + keys.File("cert.pem") + " >/dev/null 2>&1")
                      .c_str()),
      0);
  nlohmann::json bodies[2];
  std::vector<SchemaCase> schema_cases;
  for (int from_database = 0; from_database < 2; ++from_database) {
    const uint16_t port = FreePort(), rdap = FreePort();
    const std::string keys_lines =
        (from_database ? MariaDb::DaemonKeys() : std::string()) +
        "RdapPort = " + std::to_string(rdap) +
        "\nRdapBaseUrl = https://rdap.example/\nRdapCertificate = " + keys.File("cert.pem") +
        "\nRdapKey = " + keys.File("key.pem") + "\n";
    // The section is in the configuration of both runs. In the database run the row has to win
    // over it, and the date checked below tells the two sources apart.
    Server server(DaemonConfig(port, keys_lines, section), port, {}, MariaDb::ClientEnv());
    ASSERT_TRUE(server.started());
    // Taken just before and just after the request, so the time of the query must lie between the
    // two, the ends included.
    const std::string before = Rfc3339Now();
    const Http http = Curl("--cacert " + keys.File("cert.pem") +
                           " 'https://127.0.0.1:" + std::to_string(rdap) + "/domain/same.test'");
    const std::string after = Rfc3339Now();
    ASSERT_EQ(http.status, 200) << http.body;
    schema_cases.push_back({from_database ? "database" : "file", "domain", http.body});
    // A reference into `bodies`: blanking the date further down changes the copy that is compared
    // at the end.
    nlohmann::json& json = bodies[from_database];
    json = nlohmann::json::parse(http.body);
    nlohmann::json& last = json["events"].back();
    ASSERT_EQ(last["eventAction"], "last update of RDAP database") << http.body;
    if (from_database) {
      EXPECT_GE(last["eventDate"].get<std::string>(), before);
      EXPECT_LE(last["eventDate"].get<std::string>(), after);
    } else {
      EXPECT_EQ(last["eventDate"], FileChanged(server.ConfigPath()));
    }
    // The one value that is meant to differ has been checked by now and is blanked, so the two
    // bodies can be compared as a whole.
    last["eventDate"] = "";
  }
  for (const auto& [name, errors] : SchemaErrors(schema_cases)) EXPECT_EQ(errors, "") << name;
  // Looks at one known value first: two bodies that both lack the contact would be equal too.
  EXPECT_EQ(bodies[0]["entities"][0]["vcardArray"][1][1][3], "Ana") << bodies[0];
  EXPECT_EQ(bodies[0], bodies[1]);
}

}  // namespace
}  // namespace vireod::testing
