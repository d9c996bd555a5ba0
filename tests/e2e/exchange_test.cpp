// WHOIS clients against the built binary: reply bytes, the log of a
// connection, the real Debian whois client.
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

// The second section sets one key only, so its replies come almost wholly from blanks. In the
// first, aCity and arCity differ on purpose: the reply expected below shows Admin City, so a
// lookup under aCity would turn up as "ignored".
const char* kSections =
    "[example.com]\n"
    "Created = 1995-08-14\nUpdated = 2024-08-14\nExpire = 2025-08-13\n"
    "rName = Jane Doe\nrGender = F\nrOrg = Example Org\nrStreet1 = 1 Main St\nrStreet2 = Floor 2\n"
    "rCity = Springfield\nrState = IL\nrZip = 62701\nrCountry = US\nrPhone = +1.5555550100\n"
    "rPhoneExt = 12\nrFax = +1.5555550101\nrFaxExt = 13\nrEmail = jane@example.com\n"
    "aName = Admin\naCity = ignored\narCity = Admin City\n"
    "tName = Tech\ntEmail = tech@example.com\n"
    "ns1 = ns1.example.com\nns2 = ns2.example.com\n"
    "[münchen.de]\nrCity = München\n";

// A key the section lacks still gets its line, with the label, a colon and a trailing space. There
// are 56 lines: 4 for the domain and its dates, 14 for each of three contacts, and 10 name
// servers, of which only the first two are filled. Lines end in a bare LF, although requests may
// end in CR LF.
const char* kExampleReply =
    "Domain Name: example.com\n"
    "Created On: 1995-08-14\n"
    "Last Updated On: 2024-08-14\n"
    "Expiration Date: 2025-08-13\n"
    "Registrant Name: Jane Doe\n"
    "Registrant Gender: F\n"
    "Registrant Organisation: Example Org\n"
    "Registrant Street1: 1 Main St\n"
    "Registrant Street2: Floor 2\n"
    "Registrant City: Springfield\n"
    "Registrant State/Province: IL\n"
    "Registrant Postal Code: 62701\n"
    "Registrant Country: US\n"
    "Registrant Phone: +1.5555550100\n"
    "Registrant Phone Ext.: 12\n"
    "Registrant FAX: +1.5555550101\n"
    "Registrant FAX Ext.: 13\n"
    "Registrant Email: jane@example.com\n"
    "Admin Name: Admin\n"
    "Admin Gender: \n"
    "Admin Organisation: \n"
    "Admin Street1: \n"
    "Admin Street2: \n"
    "Admin City: Admin City\n"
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
    "Tech Email: tech@example.com\n"
    "Name Server: ns1.example.com\n"
    "Name Server: ns2.example.com\n"
    "Name Server: \n"
    "Name Server: \n"
    "Name Server: \n"
    "Name Server: \n"
    "Name Server: \n"
    "Name Server: \n"
    "Name Server: \n"
    "Name Server: \n";

// GoogleTest builds a new fixture for each test, so every test starts its own server and can count
// log entries without seeing those of another test.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : port_(FreePort()), server_(DaemonConfig(port_, "", kSections), port_) {}
  // Must stay declared before server_: members are initialised in declaration order, and server_
  // is built from this value.
  uint16_t port_;
  Server server_;
};

// The cases fix how a line is read: CR LF and a bare LF both end it, and letter case is ignored.
// Just one CR is dropped, so "example.com\r\r\n" keeps a CR in the name and is not found. Leading
// spaces and a stray quote also stay part of the name.
TEST_F(ExchangeTest, ReplyBytes) {
  ASSERT_TRUE(server_.started());
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"example.com\r\n", kExampleReply}, {"example.com\n", kExampleReply},
      {"EXAMPLE.COM\r\n", kExampleReply}, {"example.com\r\r\n", "NOT FOUND"},
      {"nothing.test\r\n", "NOT FOUND"},  {"\r\n", "NOT FOUND"},
      {" example.com\r\n", "NOT FOUND"},  {"example.com\"\r\n", "NOT FOUND"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(port_, c.request), c.reply) << c.request;
}

TEST_F(ExchangeTest, LogOfOneAnsweredConnection) {
  ASSERT_TRUE(server_.started());
  ASSERT_EQ(Exchange(port_, "EXAMPLE.com\r\n"), kExampleReply);
  // The daemon is another process, so the reply can reach the client before the closing entry is
  // in the log. Reading without this wait could miss the tail.
  ASSERT_TRUE(WaitForLogMessage(server_.LogPath(), "Connection Closed Gracefully."));
  const auto entries = ReadLog(server_.LogPath());
  std::vector<std::pair<std::string, std::string>> tail;
  // With the six startup entries checked below and three for the connection, i takes 6, 7 and 8.
  // The unsigned subtraction relies on there being at least three entries.
  for (size_t i = entries.size() - 3; i < entries.size(); ++i)
    tail.emplace_back(entries[i].type, entries[i].message);
  // The address logged for the client carries the daemon's port, not the client's own. The domain
  // appears in lower case though it was sent as EXAMPLE.com, and the graceful close is expected
  // under type Error.
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{
                      {"Debug", "Client connected 127.0.0.1:" + std::to_string(port_)},
                      {"Debug", "Requested domain example.com"},
                      {"Error", "Connection Closed Gracefully."}}));
  EXPECT_EQ(entries[0].message, "Daemon Whois current status: Start Pending");
  EXPECT_EQ(entries[1].message, "Start");
  EXPECT_EQ(entries[2].message, "Bind interfaces:");
  EXPECT_EQ(entries[3].message, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(entries[4].message, "Start listen");
  EXPECT_EQ(entries[5].message, "Daemon Whois current status: Running");
}

// A client cannot end a log entry, forge one or send terminal sequences:
// its text is escaped in the entry, and only there.
TEST_F(ExchangeTest, ClientTextInTheLogIsEscaped) {
  ASSERT_TRUE(server_.started());
  // The explicit length 8 keeps the leading NUL, which would otherwise end the literal at once:
  // NUL, 0x7F and two three-byte UTF-8 characters.
  const std::string hostile =
      std::string("x\rvireod [2026-01-01 00:00:00.000 Info] forged\x1b]0;t\x07") +
      std::string("\0\x7F\xE2\x80\xAE\xE2\x80\xA8", 8) +
      // A zero width space, a language tag, and an escape's look-alike.
      "\xE2\x80\x8B\xF3\xA0\x80\x81\\x0a.test";
  EXPECT_EQ(Exchange(port_, hostile + "\r\n"), "NOT FOUND");
  // TAB and UTF-8 letters are logged byte for byte; a backslash is doubled.
  const std::string plain = "b\xC3\xBC\tch\\er.test";
  EXPECT_EQ(Exchange(port_, plain + "\r\n"), "NOT FOUND");
  // Lower-casing and escaping only touch the log: the record is found as before.
  EXPECT_EQ(Exchange(port_, "EXAMPLE.COM\r\n"), kExampleReply);
  ASSERT_TRUE(WaitForLogMessage(server_.LogPath(), "Requested domain example.com"));
  const auto messages = LogMessages(server_.LogPath());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Requested domain x\\x0dvireod [2026-01-01 00:00:00.000 info] "
                      "forged\\x1b]0;t\\x07\\x00\\x7f\\u202e\\u2028\\u200b\\U000e0001\\\\x0a.test"),
            messages.end());
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "Requested domain b\xC3\xBC\tch\\\\er.test"),
      messages.end());
  // No raw control byte (but the LFs that end entries and that TAB), no
  // separator and no format character anywhere in the file.
  const std::string log = ReadFile(server_.LogPath());
  for (const char c : log) {
    // Plain char may be signed: 0xC3 would then be negative, and the letter kept on purpose would
    // count as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) << int{byte};
  }
  EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos);
  EXPECT_EQ(log.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(log.find("\xE2\x80\x8B"), std::string::npos);
  // The word is in the log, inside the escaped request, so this holds only while CountLog does not
  // match part of a message.
  EXPECT_EQ(CountLog(server_.LogPath(), "forged"), 0u);
}

TEST_F(ExchangeTest, RequestLineLimits) {
  ASSERT_TRUE(server_.started());
  // 16384 bytes before the LF are accepted (and looked up: NOT FOUND).
  EXPECT_EQ(Exchange(port_, std::string(16383, 'a') + "\r\n"), "NOT FOUND");
  // With its CR this line has 16386 bytes before the LF. It gets an empty reply, not NOT FOUND.
  EXPECT_EQ(Exchange(port_, std::string(16385, 'a') + "\r\n"), "");
  ASSERT_TRUE(WaitForLogMessage(server_.LogPath(), "Max line length exceeded."));
  {
    Client client(port_);
    // No LF is ever sent, so the daemon has to close on length alone, without waiting for the line
    // to end.
    client.Send(std::string(16385, 'b'));
    EXPECT_TRUE(client.WaitClosed());
  }
  ASSERT_TRUE(WaitForLog(server_.LogPath(), [](const std::vector<LogEntry>& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
             return e.message == "Max line length exceeded.";
           }) == 2;
  }));
  const auto messages = LogMessages(server_.LogPath());
  // rfind from position 0 is a prefix test. Only the first request may match: overlong lines are
  // dropped before the lookup is logged.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("Requested domain", 0) == 0; }),
            1);
}

TEST_F(ExchangeTest, TwoLinesInOneSend) {
  ASSERT_TRUE(server_.started());
  // One connection serves one request. The second line gets no NOT FOUND after the record, and the
  // counts below show that it is not logged either.
  EXPECT_EQ(Exchange(port_, "example.com\r\nnothing.test\r\n"), kExampleReply);
  ASSERT_TRUE(WaitForLogMessage(server_.LogPath(), "Connection Closed Gracefully."));
  const auto messages = LogMessages(server_.LogPath());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Requested domain example.com"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Requested domain nothing.test"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Connection Closed Gracefully."), 1);
}

TEST_F(ExchangeTest, ClientResetIsLogged) {
  ASSERT_TRUE(server_.started());
  {
    Client client(port_);
    client.Send("exam");
    // The unfinished line keeps the daemon reading. Waiting for the connect entry makes sure the
    // reset hits a connection it has already taken up.
    ASSERT_TRUE(WaitForLog(server_.LogPath(), [](const std::vector<LogEntry>& entries) {
      for (const auto& e : entries)
        if (e.message.rfind("Client connected", 0) == 0) return true;
      return false;
    }));
    client.Reset();
  }
  // The socket error's text has a CR LF inside: the log keeps it as it is.
  EXPECT_TRUE(WaitForLog(server_.LogPath(), [](const std::vector<LogEntry>& entries) {
    // 104 is ECONNRESET on Linux. The entry is split at the LF inside the error text, so this
    // message ends in the CR; the search of the raw file below checks both halves together.
    for (const auto& e : entries)
      if (e.type == "Error" && e.message == "Socket Error # 104\r") return true;
    return false;
  }));
  EXPECT_NE(
      ReadFile(server_.LogPath()).find("Error] Socket Error # 104\r\nConnection reset by peer\n"),
      std::string::npos);
}

TEST_F(ExchangeTest, Utf8QueryAndValues) {
  ASSERT_TRUE(server_.started());
  const std::string reply = Exchange(port_, "münchen.de\r\n");
  // 25 counts bytes, not letters: 13 for the label and space, 11 for the name, where ü takes two,
  // and 1 for the LF.
  EXPECT_EQ(reply.substr(0, 25), "Domain Name: münchen.de\n");
  EXPECT_NE(reply.find("\nRegistrant City: München\n"), std::string::npos);
}

TEST_F(ExchangeTest, DebianWhoisClient) {
  ASSERT_TRUE(server_.started());
  // Standard error is merged in so that the client's or the shell's complaint shows up in the
  // failure text. Without whois installed the shell exits with 127 and the test fails.
  const std::string command =
      "whois -h 127.0.0.1 -p " + std::to_string(port_) + " example.com 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose returns a wait status, not an exit code, so WIFEXITED has to hold before WEXITSTATUS
  // means anything.
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A search, not an equality check, leaves room for lines the client prints itself around the
  // record.
  EXPECT_NE(output.find(kExampleReply), std::string::npos) << output;
}

}  // namespace
}  // namespace vireod::testing
