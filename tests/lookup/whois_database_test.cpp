#include "lookup/whois_database.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;

using testing::MariaDb;

// Inserts a row with the given domain and registrant name; the rest NULL.
std::string InsertSql(const std::string& domain_literal, const std::string& rname_literal) {
  return "INSERT INTO whois (domain_name, rname) VALUES (" + domain_literal + ", " + rname_literal +
         ");\n";
}

class WhoisDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read by the client library when it initialises: port 0 means this port.
    setenv("MYSQL_TCP_PORT", std::to_string(MariaDb::Port()).c_str(), 1);
  }

  void SetUp() override {
    ASSERT_TRUE(MariaDb::Start());
    ASSERT_TRUE(MariaDb::Sql("DELETE FROM whois;"));
    database_ = std::make_unique<WhoisDatabase>(Login(MariaDb::Password()), 1);
    ASSERT_TRUE(database_->Connect());
  }

  static DatabaseLogin Login(const std::string& password) {
    return {{DefaultPortHost("127.0.0.1")}, "whois", password, "whois"};
  }
  DatabaseOutcome Find(const std::string& key, Record* record) {
    return database_->Find(key, record, nullptr);
  }

  std::unique_ptr<WhoisDatabase> database_;
};

TEST_F(WhoisDatabaseTest, RowValues) {
  ASSERT_TRUE(MariaDb::Sql(
      "INSERT INTO whois (domain_name, created, updated, expire, rname, rcity, remail, acity, "
      "temail) VALUES ('example.com', '2001-02-03 04:05:06', '2020-01-01', NULL, 'Jane', "
      "'Köln', CONCAT('cut', CHAR(0), 'here'), '', 'tech@example.com');"));
  Record record;
  ASSERT_EQ(Find("example.com", &record), DatabaseOutcome::kFound);
  ASSERT_EQ(record.values.size(), kDatabaseFieldCount);
  EXPECT_EQ(record.source, Record::Source::kDatabase);
  EXPECT_EQ(record.values[0], "example.com");
  EXPECT_EQ(record.values[1], "2001-02-03 04:05:06");
  EXPECT_EQ(record.values[2], "2020-01-01 00:00:00");
  EXPECT_EQ(record.values[3], "");  // NULL
  EXPECT_EQ(record.values[4], "Jane");
  EXPECT_EQ(record.values[9], "Köln");
  EXPECT_EQ(record.values[17], "cut");  // cut at its NUL byte
  EXPECT_EQ(record.values[23], "");
  EXPECT_EQ(record.values[45], "tech@example.com");

  EXPECT_EQ(Find("missing.com", &record), DatabaseOutcome::kNoRecord);
}

TEST_F(WhoisDatabaseTest, KeysAreLiteralText) {
  const struct {
    std::string key;
    std::string literal;  // the same text as an SQL literal
  } rows[] = {
      {"o'brien.ie", "'o''brien.ie'"},    {"back\\slash.test", "'back\\\\slash.test'"},
      {"100%.test", "'100%.test'"},       {"semi;colon.test", "'semi;colon.test'"},
      {"quote\".test", "'quote\".test'"}, {"", "''"},
  };
  std::string sql;
  for (const auto& r : rows)
    sql += InsertSql(r.literal, std::string("'").append(std::to_string(sql.size())).append("'"));
  sql += InsertSql("'1000.test'", "'other'");
  ASSERT_TRUE(MariaDb::Sql(sql));

  for (const auto& r : rows) {
    Record record;
    ASSERT_EQ(Find(r.key, &record), DatabaseOutcome::kFound) << r.key;
    EXPECT_EQ(record.values[0], r.key);
  }
  const std::string hostile[] = {
      "x' OR '1'='1",    "x'; DROP TABLE whois; --",          "%", "_", "\\", "'",
      "x\\' OR 1=1 -- ", std::string("nul\0' OR '1'='1", 15),
  };
  for (const auto& key : hostile) {
    Record record;
    EXPECT_EQ(Find(key, &record), DatabaseOutcome::kNoRecord) << key;
  }
  Record record;
  EXPECT_EQ(Find("1000.test", &record), DatabaseOutcome::kFound);  // the table is still there
}

TEST_F(WhoisDatabaseTest, FirstOfTwoRows) {
  ASSERT_TRUE(
      MariaDb::Sql(InsertSql("'twice.test'", "'one'") + InsertSql("'twice.test'", "'two'")));
  Record record;
  ASSERT_EQ(Find("twice.test", &record), DatabaseOutcome::kFound);
  EXPECT_TRUE(record.values[4] == "one" || record.values[4] == "two") << record.values[4];
}

// A table whose collation ignores accents and case and takes all four-byte
// characters as equal: its matches are not the record unless the stored
// name, lower-cased, is the key itself.
TEST_F(WhoisDatabaseTest, OnlyTheExactNameIsTheRecord) {
  ASSERT_TRUE(MariaDb::CreateCaseInsensitiveTable("whois_ci"));
  ASSERT_TRUE(
      MariaDb::Sql("SET NAMES utf8mb4; INSERT INTO whois_ci.whois (domain_name, rname) VALUES "
                   "('b\xC3\xBC"
                   "cher.example', 'umlaut'), ('\xF0\x9F\x98\x80.example', 'grin'), "
                   "('Mixed.Example', 'mixed'), ('Z\xC3\xBC"
                   "rich.example', 'capital'), "
                   "('zurich.example', 'plain'), ('z\xC3\xBC"
                   "rich.example', 'small');"));
  WhoisDatabase database({{DefaultPortHost("127.0.0.1")}, "whois", MariaDb::Password(), "whois_ci"},
                         1);
  ASSERT_TRUE(database.Connect());
  const struct {
    std::string key;
    std::vector<std::string> rnames;  // the record's rname, any of these; none: no record
  } cases[] = {
      {"b\xC3\xBC"
       "cher.example",
       {"umlaut"}},
      {"bucher.example", {}},
      {"\xF0\x9F\x98\x80.example", {"grin"}},
      {"\xF0\x9F\x99\x82.example", {}},  // another emoji, equal to the collation
      {"mixed.example", {"mixed"}},      // a legacy row stored with capitals
      {"zurich.example", {"plain"}},
      // Two rows lower-case to the key: the first in the table's order.
      {"z\xC3\xBC"
       "rich.example",
       {"capital", "small"}},
  };
  for (const auto& c : cases) {
    Record record;
    const DatabaseOutcome outcome = database.Find(c.key, &record, nullptr);
    if (c.rnames.empty()) {
      EXPECT_EQ(outcome, DatabaseOutcome::kNoRecord) << c.key;
    } else {
      ASSERT_EQ(outcome, DatabaseOutcome::kFound) << c.key;
      EXPECT_NE(std::find(c.rnames.begin(), c.rnames.end(), record.values[4]), c.rnames.end())
          << c.key << ": " << record.values[4];
    }
  }
}

TEST_F(WhoisDatabaseTest, FailingStatement) {
  ASSERT_TRUE(MariaDb::Sql("RENAME TABLE whois TO whois_away;"));
  Record record;
  EXPECT_EQ(Find("example.com", &record), DatabaseOutcome::kQueryFailed);
  ASSERT_TRUE(MariaDb::Sql("RENAME TABLE whois_away TO whois;"));
  EXPECT_EQ(Find("example.com", &record), DatabaseOutcome::kNoRecord);
}

TEST_F(WhoisDatabaseTest, ServerStoppedAndStartedAgain) {
  ASSERT_TRUE(MariaDb::Sql(InsertSql("'back.test'", "'again'")));
  ASSERT_TRUE(MariaDb::Stop());
  Record record;
  EXPECT_EQ(Find("back.test", &record), DatabaseOutcome::kConnectFailed);
  EXPECT_EQ(Find("back.test", &record), DatabaseOutcome::kConnectFailed);
  ASSERT_TRUE(MariaDb::Start());
  std::this_thread::sleep_for(1100ms);  // past the second without attempts
  ASSERT_EQ(Find("back.test", &record), DatabaseOutcome::kFound);
  EXPECT_EQ(record.values[4], "again");
}

// A server that takes connections but answers nothing costs one lookup one
// time limit; the lookups of the next second do not wait for it at all.
TEST_F(WhoisDatabaseTest, FrozenServerCostsOneTimeLimitThenNothing) {
  ASSERT_TRUE(MariaDb::Sql(InsertSql("'frozen.test'", "'thawed'")));
  Record record;
  ASSERT_EQ(Find("frozen.test", &record), DatabaseOutcome::kFound);
  struct ResumeOnExit {
    ~ResumeOnExit() { MariaDb::Resume(); }
  } resume;
  ASSERT_TRUE(MariaDb::Pause());
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Find("frozen.test", &record), DatabaseOutcome::kConnectFailed);
  const auto first = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(first, 4s);
  EXPECT_LT(first, 7s);  // one time limit, not a second one for a reconnection
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Find("frozen.test", &record), DatabaseOutcome::kConnectFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
  ASSERT_TRUE(MariaDb::Resume());
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(Find("frozen.test", &record), DatabaseOutcome::kFound);
  EXPECT_EQ(record.values[4], "thawed");
}

// Values of every size and of four-byte characters come back byte for byte.
TEST_F(WhoisDatabaseTest, FullUnicodeAndLongValues) {
  std::string emoji;
  for (int i = 0; i < 255; ++i) emoji += "\xF0\x9F\x98\x80";  // 1020 bytes, 255 characters
  ASSERT_TRUE(MariaDb::Sql("SET NAMES utf8mb4;" +
                           InsertSql("'u.test'", "'\xF0\x9F\x98\x80 \xF0\xA0\x80\x80 Zo\xC3\xAB'") +
                           "INSERT INTO whois (domain_name, rstreet1) VALUES ('long.test', '" +
                           emoji + "');"));
  Record record;
  ASSERT_EQ(Find("u.test", &record), DatabaseOutcome::kFound);
  EXPECT_EQ(record.values[4], "\xF0\x9F\x98\x80 \xF0\xA0\x80\x80 Zo\xC3\xAB");
  ASSERT_EQ(Find("long.test", &record), DatabaseOutcome::kFound);
  EXPECT_EQ(record.values[7], emoji);
  EXPECT_EQ(record.values[4], "");
}

TEST_F(WhoisDatabaseTest, WrongPasswordIsRefused) {
  WhoisDatabase database(Login("wrong"), 2);
  EXPECT_FALSE(database.Connect());
  Record record;
  EXPECT_EQ(database.Find("x", &record, nullptr), DatabaseOutcome::kConnectFailed);
}

}  // namespace
}  // namespace vireod
