#include "http/tls_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "config/tls_priorities.h"

namespace vireod {
namespace {

void Put16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The body of a ClientHello: version, random, no session id, the suites,
// null compression, and a supported_versions extension when `versions`.
std::vector<uint8_t> Hello(uint16_t legacy_version, const std::vector<uint16_t>& suites,
                           const std::optional<std::vector<uint16_t>>& versions = std::nullopt) {
  std::vector<uint8_t> out;
  Put16(out, legacy_version);
  out.insert(out.end(), 32, 0x5a);
  out.push_back(0);
  Put16(out, 2 * suites.size());
  for (uint16_t suite : suites) Put16(out, suite);
  out.push_back(1);
  out.push_back(0);
  if (versions) {
    Put16(out, 4 + 4 + 1 + 2 * versions->size());
    Put16(out, 0x000a);  // supported_groups first, empty: skipped over
    Put16(out, 0);
    Put16(out, 43);
    Put16(out, 1 + 2 * versions->size());
    out.push_back(static_cast<uint8_t>(2 * versions->size()));
    for (uint16_t version : *versions) Put16(out, version);
  }
  return out;
}

TEST(TlsPolicyTest, TellsWhatAHandshakeFailedFor) {
  const TlsPolicy policy{std::string(kDefaultTlsPriorities)};
  constexpr uint16_t kEcdheGcm = 0xc02b, kRsaGcm = 0x009c, kEcdheCbc = 0xc009, kTls13Aes = 0x1301;
  const struct {
    const char* what;
    std::vector<uint8_t> hello;
    TlsFailure failure;
  } cases[] = {
      {"TLS 1.0 only", Hello(0x0301, {kEcdheGcm, kEcdheCbc}), TlsFailure::kProtocolVersion},
      {"TLS 1.1 and 1.0, listed", Hello(0x0303, {kEcdheGcm}, {{0x0302, 0x0301}}),
       TlsFailure::kProtocolVersion},
      {"TLS 1.2 without ECDHE", Hello(0x0303, {kRsaGcm}), TlsFailure::kNoSharedCipher},
      {"TLS 1.2 with CBC", Hello(0x0303, {kEcdheCbc}), TlsFailure::kNoSharedCipher},
      {"TLS 1.2, an allowed suite", Hello(0x0303, {kRsaGcm, kEcdheGcm}), TlsFailure::kOther},
      {"TLS 1.3 with no TLS 1.3 suite", Hello(0x0303, {kEcdheGcm}, {{0x0304}}),
       TlsFailure::kNoSharedCipher},
      {"TLS 1.3 and GREASE", Hello(0x0303, {0x0a0a, kTls13Aes}, {{0x0a0a, 0x0304, 0x0303}}),
       TlsFailure::kOther},
      {"cut short", {0x03, 0x03, 0x5a}, TlsFailure::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.FailureFor(c.hello), c.failure) << c.what;
  // Every prefix of a hello reads without overrunning it.
  const std::vector<uint8_t> full = Hello(0x0303, {kTls13Aes}, {{0x0304}});
  for (size_t n = 0; n < full.size(); ++n)
    policy.FailureFor(std::span<const uint8_t>(full).first(n));
}

TEST(TlsPolicyTest, PriorityStrings) {
  const struct {
    std::string priorities;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(kDefaultTlsPriorities), ""},
      {std::string(kDefaultTlsPriorities) + ":%NO_TICKETS", ""},
      {"NORMAL:+BOGUS:-VERS-TLS1.0", "GnuTLS cannot read '+BOGUS'"},
      {"NONE", "it leaves no protocol version or no cipher suite"},
      {"NORMAL:-VERS-ALL", "it leaves no protocol version or no cipher suite"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(CheckTlsPriorities(c.priorities, &error), c.error.empty()) << c.priorities;
    EXPECT_EQ(error, c.error) << c.priorities;
  }
  EXPECT_TRUE(TlsPolicy(std::string(kDefaultTlsPriorities)).resumption());
  EXPECT_FALSE(TlsPolicy("SECURE128:%NO_TICKETS").resumption());
}

}  // namespace
}  // namespace vireod
