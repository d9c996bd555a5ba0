/*
 * Checks the access log's line format and its file handling separately. The format cases fill in
 * AccessEntry values, leave the other fields at their defaults and compare the complete result of
 * AppendLine with literal JSON, so a renamed, moved or added field fails them. They pass the time
 * stamp in, which makes an exact comparison possible. The file test goes through Write, Open and
 * Close instead, where the stamp is not under its control, so it matches only the shape of the
 * time.
 */
#include "logging/access_log.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStamp = "2026-12-18T06:30:01.123Z";

// The result of Parse is dereferenced unchecked, so use this only with literals that are valid
// addresses.
IpAddress Address(std::string_view text) { return *IpAddress::Parse(text); }

// Every field, in its order, null where it does not apply; a masked client
// is its network, without its port.
TEST(AccessLogTest, LinesHoldEveryFieldInOrder) {
  AccessEntry file;
  file.client = Address("192.0.2.7");
  file.port = 51514;
  file.key = "example.com";
  file.outcome = AccessOutcome::kFile;
  file.bytes = 1432;
  file.duration = 312us;

  AccessEntry rdap;
  rdap.protocol = AccessProtocol::kRdap;
  rdap.client = Address("2001:db8:1:2::7");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "c"
  // of "cher" would become part of \xBC.
  rdap.key =
      "b\xC3\xBC"
      "cher.test";
  rdap.outcome = AccessOutcome::kCache;
  rdap.status = 200;
  rdap.database = "[2001:db8::5]:3306";
  rdap.bytes = 900;
  rdap.duration = 1500us;

  AccessEntry refused;
  refused.client = Address("::ffff:192.0.2.9");
  refused.port = 40000;
  refused.outcome = AccessOutcome::kRefused;
  refused.reason = "per_address";

  AccessEntry unknown;
  unknown.outcome = AccessOutcome::kRefused;
  unknown.reason = "server_full";

  const struct {
    // A reference, so the false and true cases of one entry format the very same object and differ
    // only by the mask.
    const AccessEntry& entry;
    bool mask;
    std::string_view line;
  } cases[] = {
      {file, false,
       R"({"time":"2026-12-18T06:30:01.123Z","protocol":"whois","client":"192.0.2.7",)"
       R"("port":51514,"key":"example.com","outcome":"file","reason":null,"status":null,)"
       R"("database":null,"bytes":1432,"duration_us":312})"},
      {file, true,
       R"({"time":"2026-12-18T06:30:01.123Z","protocol":"whois","client":"192.0.2.0",)"
       R"("port":null,"key":"example.com","outcome":"file","reason":null,"status":null,)"
       R"("database":null,"bytes":1432,"duration_us":312})"},
      {rdap, false,
       R"({"time":"2026-12-18T06:30:01.123Z","protocol":"rdap","client":"2001:db8:1:2::7",)"
       "\"port\":null,\"key\":\"b\xC3\xBC"
       R"(cher.test","outcome":"cache","reason":null,"status":200,)"
       R"("database":"[2001:db8::5]:3306","bytes":900,"duration_us":1500})"},
      {rdap, true,
       R"({"time":"2026-12-18T06:30:01.123Z","protocol":"rdap","client":"2001:db8:1::",)"
       "\"port\":null,\"key\":\"b\xC3\xBC"
       R"(cher.test","outcome":"cache","reason":null,"status":200,)"
       R"("database":"[2001:db8::5]:3306","bytes":900,"duration_us":1500})"},
      // An IPv4 client of a dual-stack socket is masked as IPv4.
      {refused, true,
       R"({"time":"2026-12-18T06:30:01.123Z","protocol":"whois","client":"192.0.2.0",)"
       R"("port":null,"key":null,"outcome":"refused","reason":"per_address","status":null,)"
       R"("database":null,"bytes":0,"duration_us":0})"},
      {unknown, false,
       R"({"time":"2026-12-18T06:30:01.123Z","protocol":"whois","client":null,)"
       R"("port":null,"key":null,"outcome":"refused","reason":"server_full","status":null,)"
       R"("database":null,"bytes":0,"duration_us":0})"},
  };
  for (const auto& c : cases) {
    std::string line;
    AccessLog::AppendLine(line, c.entry, kStamp, c.mask);
    EXPECT_EQ(line, std::string(c.line) + "\n");
  }
}

// The file is appended to, never emptied; each line is stamped with the
// time in UTC, to the millisecond.
TEST(AccessLogTest, WritesWholeLinesAfterWhatTheFileHeld) {
  testing::TempDir dir;
  const std::string path = dir.File("access.log");
  testing::WriteFile(path, "kept\n");
  AccessLog log(path, false);
  AccessEntry entry;
  entry.outcome = AccessOutcome::kBadRequest;
  log.Write(entry);  // not open yet: lost
  log.Open();
  // The only entry that may reach the file: the same one written before Open must not turn up
  // later.
  log.Write(entry);
  log.Close();
  const std::string text = testing::ReadFile(path);
  // Fatal on failure, because the substr(5) below skips the five bytes of "kept\n" and relies on
  // their being there.
  ASSERT_TRUE(text.starts_with("kept\n{\"time\":\"")) << text;
  EXPECT_TRUE(testing::FullMatch(
      text.substr(5), R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","protocol":"whois",)"
                      R"("client":null,.*"outcome":"bad_request",.*\}\n)"))
      << text;
}

}  // namespace
}  // namespace vireod
