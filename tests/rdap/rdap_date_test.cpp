/*
 * Pins down how a time becomes an RFC 3339 string in UTC, by two routes: ToRfc3339Utc parses
 * stored text and gives nullopt for what it cannot read, while Rfc3339Utc formats a system_clock
 * time point. The tests are tables run in a loop, so a new rule needs one more row. No test
 * depends on another or on the current time.
 */
#include "rdap/rdap_date.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

TEST(RdapDateTest, ConvertsStoredDates) {
  const struct {
    std::string stored, rfc3339;
  } cases[] = {
      {"2009-03-14 10:22:31", "2009-03-14T10:22:31Z"},  // MariaDB DATETIME
      {"1995-08-14", "1995-08-14T00:00:00Z"},           // date only: midnight UTC
      {"2009-03-14T10:22:31", "2009-03-14T10:22:31Z"},
      {"2009-03-14t10:22", "2009-03-14T10:22:00Z"},
      {"2009-03-14 10:22:31.250000", "2009-03-14T10:22:31.250000Z"},
      {"  2009-03-14 10:22:31\t", "2009-03-14T10:22:31Z"},
      {"2009-03-14T10:22:31Z", "2009-03-14T10:22:31Z"},
      {"2009-03-14T10:22:31z", "2009-03-14T10:22:31Z"},
      {"2009-03-14T10:22:31+02:00", "2009-03-14T08:22:31Z"},
      {"2009-03-14T01:30:00+02:00", "2009-03-13T23:30:00Z"},  // back over midnight
      {"2008-12-31T23:30:00-01:45", "2009-01-01T01:15:00Z"},  // over new year
      {"2000-03-01T00:00:00+00:01", "2000-02-29T23:59:00Z"},  // into a leap day
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"9999-12-31 23:59:59", "9999-12-31T23:59:59Z"},
  };
  // An offset is subtracted to reach UTC: 01:30 at +02:00 is 23:30 of the day before, 23:30 at
  // -01:45 is 01:15 of the day after.
  for (const auto& c : cases) EXPECT_EQ(ToRfc3339Utc(c.stored), c.rfc3339) << c.stored;
}

TEST(RdapDateTest, RejectsWhatIsNotADate) {
  // The elements are std::string so that the last row can keep its 11th byte, a NUL after the ten
  // characters of a valid date.
  const std::string cases[] = {
      "",
      "   ",
      "0000-00-00 00:00:00",  // MariaDB's zero date
      "2023-02-29",           // not a leap year
      "1900-02-29",
      "2009-13-01",
      "2009-04-31",
      "2009-00-10",
      "2009-03-14 24:00:00",
      "2009-03-14 10:60:00",
      "2009-03-14 10:22:60",
      "2009-03-14 10",
      "2009-03-14 10:22:",
      "2009-03-14 10:22:31.",
      "2009-03-14 10:22:31 UTC",
      "2009-03-14T10:22:31+0200",
      "2009-03-14T10:22:31+24:00",
      "2009-03-14X10:22:31",
      "2009-03-14Z",
      "2009-3-14",
      "09-03-14",
      "14.03.2009",
      "2009/03/14",
      "+2009-03-14",
      "2009-03-14 10:22:31 extra",
      "0000-01-01T00:00:00+00:01",  // would fall before year 0
      "REDACTED FOR PRIVACY",
      std::string("2009-03-14\0", 11),
  };
  for (const auto& c : cases) EXPECT_EQ(ToRfc3339Utc(c), std::nullopt) << c;
}

TEST(RdapDateTest, TimePoints) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Times before the epoch are clamped to it, as -5 shows. The row with max() holds where the
  // clock counts nanoseconds in 64 bits: 2^63 - 1 ns is about 9223372036.85 s, cut to whole
  // seconds.
  const struct {
    system_clock::time_point time;
    std::string rfc3339;
  } cases[] = {
      {system_clock::time_point(seconds(1700000000)), "2023-11-14T22:13:20Z"},
      {system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(999),
       "2023-11-14T22:13:20Z"},  // rounded down
      {system_clock::time_point(seconds(951782400)), "2000-02-29T00:00:00Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(-5)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rfc3339Utc(c.time), c.rfc3339) << c.rfc3339;
}

}  // namespace
}  // namespace vireod
