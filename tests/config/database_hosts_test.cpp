#include "config/database_hosts.h"

#include <ostream>

#include <gtest/gtest.h>

namespace vireod {

// Readable failures.
[[maybe_unused]] static void PrintTo(const DatabaseHost& host, std::ostream* out) {
  *out << "{\"" << host.host << "\", " << host.port << ", \"" << host.text << "\"}";
}

namespace {

using Hosts = std::vector<DatabaseHost>;
using Problems = std::vector<std::string>;

TEST(DatabaseHostsTest, Parsing) {
  const struct {
    std::string value;
    Hosts hosts;
    Problems problems;  // each ends in "; left out"
  } cases[] = {
      // One host is taken as written, the empty one included.
      {"localhost", {{"localhost", 0, "localhost"}}, {}},
      {"", {{"", 0, ""}}, {}},
      {"  \t", {{"", 0, ""}}, {}},
      {"db.example", {{"db.example", 0, "db.example"}}, {}},
      {"localhost:3307", {{"localhost", 3307, "localhost:3307"}}, {}},
      {"127.0.0.1:1", {{"127.0.0.1", 1, "127.0.0.1:1"}}, {}},
      {"db:65535", {{"db", 65535, "db:65535"}}, {}},
      {"db:03306", {{"db", 3306, "db:03306"}}, {}},
      // IPv6: bare without a port, bracketed with or without one.
      {"::1", {{"::1", 0, "::1"}}, {}},
      {"2001:db8::5", {{"2001:db8::5", 0, "2001:db8::5"}}, {}},
      {"[::1]", {{"::1", 0, "[::1]"}}, {}},
      {"[2001:db8::5]:3307", {{"2001:db8::5", 3307, "[2001:db8::5]:3307"}}, {}},
      // Lists, blanks around items ignored.
      {"db1,db2", {{"db1", 0, "db1"}, {"db2", 0, "db2"}}, {}},
      {" db1 ,\tdb2:3307 , [::1]:3308 ",
       {{"db1", 0, "db1"}, {"db2", 3307, "db2:3307"}, {"::1", 3308, "[::1]:3308"}},
       {}},
      {"replica, primary", {{"replica", 0, "replica"}, {"primary", 0, "primary"}}, {}},
      // Bad items are left out, the others kept in order.
      {"db1,,db2", {{"db1", 0, "db1"}, {"db2", 0, "db2"}}, {"'MySQLDB' holds an empty item"}},
      {"db1,", {{"db1", 0, "db1"}}, {"'MySQLDB' holds an empty item"}},
      {", db1", {{"db1", 0, "db1"}}, {"'MySQLDB' holds an empty item"}},
      {"db:0, db2",
       {{"db2", 0, "db2"}},
       {"'MySQLDB' holds 'db:0', whose port is no number from 1 to 65535"}},
      {"db1, db:65536",
       {{"db1", 0, "db1"}},
       {"'MySQLDB' holds 'db:65536', whose port is no number from 1 to 65535"}},
      {"db:, db:3x, db:-1, db:+1, db:1000000, db1",
       {{"db1", 0, "db1"}},
       {"'MySQLDB' holds 'db:', whose port is no number from 1 to 65535",
        "'MySQLDB' holds 'db:3x', whose port is no number from 1 to 65535",
        "'MySQLDB' holds 'db:-1', whose port is no number from 1 to 65535",
        "'MySQLDB' holds 'db:+1', whose port is no number from 1 to 65535",
        "'MySQLDB' holds 'db:1000000', whose port is no number from 1 to 65535"}},
      {"[::1, db1", {{"db1", 0, "db1"}}, {"'MySQLDB' holds '[::1', whose '[' is not closed"}},
      {"[::1]x, [::1]:, db1",
       {{"db1", 0, "db1"}},
       {"'MySQLDB' holds '[::1]x', where only ':PORT' may follow ']'",
        "'MySQLDB' holds '[::1]:', whose port is no number from 1 to 65535"}},
      {"[]:3306, :3306, db1",
       {{"db1", 0, "db1"}},
       {"'MySQLDB' holds '[]:3306', which names no host",
        "'MySQLDB' holds ':3306', which names no host"}},
      // Nothing left: the caller applies the default.
      {"db:99999", {}, {"'MySQLDB' holds 'db:99999', whose port is no number from 1 to 65535"}},
      {",", {}, {"'MySQLDB' holds an empty item", "'MySQLDB' holds an empty item"}},
  };
  for (const auto& c : cases) {
    Problems problems;
    EXPECT_EQ(ParseDatabaseHosts(c.value, &problems), c.hosts) << '"' << c.value << '"';
    Problems expected;
    for (const std::string& problem : c.problems) expected.push_back(problem + "; left out");
    EXPECT_EQ(problems, expected) << '"' << c.value << '"';
    // Problems are optional.
    EXPECT_EQ(ParseDatabaseHosts(c.value, nullptr), c.hosts) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace vireod
