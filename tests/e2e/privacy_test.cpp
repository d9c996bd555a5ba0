// Redaction of personal data and the terms-of-use text, in WHOIS and RDAP,
// against the built binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lookup/record.h"
#include "lookup/redaction.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

// A section with every key set to "v<field number>", but for the empty
// fields named in `empty`.
std::string FullSection(const std::string& name, std::initializer_list<size_t> empty = {}) {
  std::string section = "[" + name + "]\n";
  for (size_t i = 1; i < kConfigFileFieldCount; ++i) {
    if (std::find(empty.begin(), empty.end(), i) != empty.end()) continue;
    section += std::string(kWhoisFields[i].config_key) + " = v" + std::to_string(i) + "\n";
  }
  return section;
}

// What each line of the reply must hold with redaction on.
std::string ExpectedReply(const std::string& name, std::initializer_list<size_t> empty,
                          const std::string& text, const std::string& email_text) {
  std::string reply = "Domain Name: " + name + "\n";
  for (size_t i = 1; i < kConfigFileFieldCount; ++i) {
    std::string value = "v" + std::to_string(i);
    if (std::find(empty.begin(), empty.end(), i) != empty.end()) {
      value.clear();  // an empty field stays empty
    } else if (IsPersonalField(i)) {
      const bool email = kWhoisFields[i].label.find("Email") != std::string_view::npos;
      value = email && !email_text.empty() ? email_text : text;
    }
    reply += std::string(kWhoisFields[i].label) + value + "\n";
  }
  return reply;
}

TEST(PrivacyTest, RedactedWhoisReplies) {
  const uint16_t port = FreePort();
  const std::string sections = FullSection("full.test") + FullSection("gaps.test", {5, 18, 30});
  {
    // Off by default: every value as it is.
    Server server(DaemonConfig(port, "", sections), port);
    ASSERT_TRUE(server.started());
    EXPECT_NE(Exchange(port, "full.test\n").find("Registrant Name: v4\n"), std::string::npos);
  }
  {
    Server server(DaemonConfig(port, "RedactContacts = 1", sections), port);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Exchange(port, "full.test\n"),
              ExpectedReply("full.test", {}, "REDACTED FOR PRIVACY", ""));
    EXPECT_EQ(Exchange(port, "gaps.test\n"),
              ExpectedReply("gaps.test", {5, 18, 30}, "REDACTED FOR PRIVACY", ""));
  }
  {
    Server server(DaemonConfig(port,
                               "RedactContacts = 1\nRedactedText = Withheld\n"
                               "RedactEmailText = https://registry.example/contact",
                               sections),
                  port);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Exchange(port, "full.test\n"),
              ExpectedReply("full.test", {}, "Withheld", "https://registry.example/contact"));
  }
}

TEST(PrivacyTest, DisclaimerFollowsRecordsOnly) {
  const uint16_t port = FreePort();
  Server server(
      DaemonConfig(port, "Disclaimer = Terms of use: line one.\\nLine two.\nRateLimit = 2",
                   "[d.test]\nrName = x\n"),
      port);
  ASSERT_TRUE(server.started());
  const std::string reply = Exchange(port, "d.test\n");
  EXPECT_TRUE(reply.ends_with("Name Server: \n\nTerms of use: line one.\nLine two.\n")) << reply;
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 56 + 3);
  EXPECT_EQ(Exchange(port, "nothing.test\n"), "NOT FOUND");
  EXPECT_EQ(Exchange(port, "d.test\n"), "RATE LIMIT EXCEEDED");
}

TEST(PrivacyTest, RedactedRdapResponse) {
  const uint16_t port = FreePort(), rdap = FreePort();
  Server server(DaemonConfig(port,
                             "RedactContacts = 1\nRdapPort = " + std::to_string(rdap) +
                                 "\nDisclaimer = Registry terms.",
                             FullSection("full.test")),
                port);
  ASSERT_TRUE(server.started());
  FILE* pipe = popen(
      ("curl -s http://127.0.0.1:" + std::to_string(rdap) + "/domain/full.test").c_str(), "r");
  std::string body;
  char buffer[16384];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) body.append(buffer, n);
  pclose(pipe);
  const nlohmann::json json = nlohmann::json::parse(body);
  // No redacted value, and no replacement text, anywhere in the response;
  // every other value there (the dates "v1" to "v3" are no dates: left out).
  for (size_t i = 4; i < kConfigFileFieldCount; ++i) {
    const std::string value = "\"v" + std::to_string(i) + "\"";
    EXPECT_EQ(body.find(value) == std::string::npos, IsPersonalField(i)) << i;
  }
  EXPECT_EQ(body.find("REDACTED FOR PRIVACY"), std::string::npos);
  ASSERT_TRUE(json.contains("redacted"));
  // One entry for each of the 33 personal fields of the three contacts.
  EXPECT_EQ(json["redacted"].size(), 33u);
  EXPECT_NE(std::find(json["rdapConformance"].begin(), json["rdapConformance"].end(), "redacted"),
            json["rdapConformance"].end());
  bool disclaimer = false;
  for (const auto& notice : json["notices"])
    disclaimer |= notice["description"][0] == "Registry terms.";
  EXPECT_TRUE(disclaimer);
}

}  // namespace
}  // namespace vireod::testing
