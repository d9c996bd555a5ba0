// The built binary's WHOIS replies with the registry tables: a database
// record's name servers as lines 47-56 with WhoisNameServersFromDatabase,
// and byte for byte the replies of before without it or without the tables.
#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

constexpr const char* kDatabase = "whois_registry_e2e";

// Eleven name servers: the reply shows the first ten by position.
const char* kRows = R"sql(
INSERT INTO whois (domain_name, rname, temail) VALUES ('signed.test', 'Signed Owner', 't@x');
INSERT INTO rdap_domain VALUES ('signed.test', 'D1-TEST', 'ok', NULL, 0);
INSERT INTO rdap_domain_host VALUES ('signed.test', 4, 'ns4.other.test'),
  ('signed.test', 1, 'ns1.signed.test'), ('signed.test', 3, 'ns3.other.test'),
  ('signed.test', 2, 'ns2.signed.test');
)sql";

std::string Reply(std::string_view database, std::string_view key) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, MariaDb::DaemonKeys("", database) +
                                       "WhoisNameServersFromDatabase = " + std::string(key)),
                port, {}, MariaDb::ClientEnv());
  EXPECT_TRUE(server.started());
  return Exchange(port, "Signed.TEST\r\n");
}

TEST(RegistryWhoisTest, NameServersFromTheDatabase) {
  ASSERT_TRUE(MariaDb::Start());
  ASSERT_TRUE(MariaDb::CreateRegistryDatabase(kDatabase));
  ASSERT_TRUE(MariaDb::Sql(std::string("USE ") + kDatabase + ";" + kRows));
  ASSERT_TRUE(MariaDb::Sql(
      "DELETE FROM whois; INSERT INTO whois (domain_name, rname, temail) VALUES ('signed.test', "
      "'Signed Owner', 't@x');"));

  const std::string off = Reply(kDatabase, "0");
  EXPECT_EQ(std::count(off.begin(), off.end(), '\n'), 46);
  EXPECT_TRUE(off.ends_with("Tech Email: t@x\n")) << off;
  const std::string on = Reply(kDatabase, "1");
  ASSERT_TRUE(on.starts_with(off)) << on;
  EXPECT_EQ(on.substr(off.size()),
            "Name Server: ns1.signed.test\nName Server: ns2.signed.test\n"
            "Name Server: ns3.other.test\nName Server: ns4.other.test\n"
            "Name Server: \nName Server: \nName Server: \nName Server: \nName Server: \n"
            "Name Server: \n");
  // The database of before, without the tables: the reply of before.
  EXPECT_EQ(Reply("whois", "1"), off);

  ASSERT_TRUE(MariaDb::Sql(std::string("DROP DATABASE ") + kDatabase + "; DELETE FROM whois;"));
}

}  // namespace
}  // namespace vireod::testing
