// The built binary with the whois table of the private MariaDB server.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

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

const std::string kConnectWarning = "Can't connect to database 127.0.0.1 as user whois";
const std::string kSelectWarning = "Can't execute SELECT query form `whois` table";

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MariaDb::Start());
    ASSERT_TRUE(
        MariaDb::Sql(std::string("DROP TABLE IF EXISTS whois_away; DELETE FROM whois;") + kRowSql));
  }
  std::unique_ptr<Server> Start(const std::string& level = "2") {
    const uint16_t port = FreePort();
    return std::make_unique<Server>(DaemonConfig(port, MariaDb::DaemonKeys(), kSections), port,
                                    std::vector<std::string>{"-l", level}, MariaDb::ClientEnv());
  }
};

TEST_F(DatabaseTest, RowWinsOverTheFileAndMissesFallBack) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  EXPECT_EQ(Exchange(server->port(), "DB.test\r\n"), kDbReply);
  const std::string file = Exchange(server->port(), "file.test\r\n");
  EXPECT_EQ(file.substr(0, 22), "Domain Name: file.test");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 56);
  EXPECT_EQ(Exchange(server->port(), "nowhere.test\r\n"), "NOT FOUND");
  EXPECT_EQ(Exchange(server->port(), "x' OR '1'='1\r\n"), "NOT FOUND");
  const std::string log = ReadFile(server->LogPath());
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  EXPECT_EQ(log.find(MariaDb::Password()), std::string::npos);
}

TEST_F(DatabaseTest, FailingStatementIsLoggedAndFallsBack) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  ASSERT_TRUE(MariaDb::Sql("RENAME TABLE whois TO whois_away;"));
  const std::string reply = Exchange(server->port(), "db.test\r\n");
  EXPECT_NE(reply.find("Registrant Name: From The File\n"), std::string::npos) << reply;
  EXPECT_EQ(CountLog(server->LogPath(), kSelectWarning), 1u);
  ASSERT_TRUE(MariaDb::Sql("RENAME TABLE whois_away TO whois;"));
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
}

TEST_F(DatabaseTest, ServerStoppedAndStartedAgain) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  ASSERT_TRUE(MariaDb::Stop());
  for (int i = 0; i < 3; ++i) {
    const std::string reply = Exchange(server->port(), "db.test\r\n");
    EXPECT_NE(reply.find("Registrant Name: From The File\n"), std::string::npos) << reply;
    EXPECT_EQ(Exchange(server->port(), "nowhere.test\r\n"), "NOT FOUND");
  }
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 6u);
  ASSERT_TRUE(MariaDb::Start());
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 6u);
}

TEST_F(DatabaseTest, WarningsAreQuietBelowLevelTwo) {
  auto server = Start("1");
  ASSERT_TRUE(server->started());
  ASSERT_TRUE(MariaDb::Stop());
  EXPECT_NE(Exchange(server->port(), "db.test\r\n").find("From The File"), std::string::npos);
  ASSERT_TRUE(MariaDb::Start());
  EXPECT_EQ(ReadFile(server->LogPath()).find("Warning"), std::string::npos);
}

TEST_F(DatabaseTest, RefusedLoginStopsTheStart) {
  for (const char* password : {"wrong-password", ""}) {
    TempDir dir;
    const uint16_t port = FreePort();
    std::string keys = MariaDb::DaemonKeys();
    keys = keys.substr(0, keys.find("MySQLPwd")) + "MySQLPwd = " + password + "\n";
    WriteFile(dir.File("vireod.conf"), DaemonConfig(port, keys));
    const RunResult result =
        RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), MariaDb::ClientEnv(), ""});
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
    EXPECT_EQ(
        LogMessages(dir.File("vireod.log")),
        (std::vector<std::string>{"Daemon Whois current status: Start Pending", "Start",
                                  kConnectWarning, "Stop", "Daemon Whois current status: Running"}))
        << password;
    const auto entries = ReadLog(dir.File("vireod.log"));
    EXPECT_EQ(entries[2].type, "Warning");
  }
}

// A frozen server still completes TCP handshakes in the kernel: only the
// client's own time limits end the wait for its answer.
struct ResumeOnExit {
  ~ResumeOnExit() { MariaDb::Resume(); }
};

TEST_F(DatabaseTest, UnresponsiveServerIsGivenUpAndUsedAgainWhenItAnswers) {
  auto server = Start();
  ASSERT_TRUE(server->started());
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  {
    ResumeOnExit resume;
    ASSERT_TRUE(MariaDb::Pause());
    Client client(server->port());
    client.Send("db.test\r\n");
    const std::string reply = client.ReadToEnd(60s);
    EXPECT_NE(reply.find("Registrant Name: From The File\n"), std::string::npos) << reply;
    EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);
  }
  EXPECT_EQ(Exchange(server->port(), "db.test\r\n"), kDbReply);
  EXPECT_EQ(CountLog(server->LogPath(), kConnectWarning), 1u);
}

TEST_F(DatabaseTest, UnresponsiveServerAtStartStopsTheStart) {
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), DaemonConfig(FreePort(), MariaDb::DaemonKeys()));
  ResumeOnExit resume;
  ASSERT_TRUE(MariaDb::Pause());
  const RunResult result =
      RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), MariaDb::ClientEnv(), ""}, 60s);
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
  EXPECT_EQ(
      LogMessages(dir.File("vireod.log")),
      (std::vector<std::string>{"Daemon Whois current status: Start Pending", "Start",
                                kConnectWarning, "Stop", "Daemon Whois current status: Running"}));
}

}  // namespace
}  // namespace vireod::testing
