#include "lookup/registry.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"

namespace vireod {
namespace {

// RFC 8056, section 2: each EPP status and the RDAP status it maps to.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kEppToRdap = {{
    {"addPeriod", "add period"},
    {"autoRenewPeriod", "auto renew period"},
    {"clientDeleteProhibited", "client delete prohibited"},
    {"clientHold", "client hold"},
    {"clientRenewProhibited", "client renew prohibited"},
    {"clientTransferProhibited", "client transfer prohibited"},
    {"clientUpdateProhibited", "client update prohibited"},
    {"inactive", "inactive"},
    {"linked", "associated"},
    {"ok", "active"},
    {"pendingCreate", "pending create"},
    {"pendingDelete", "pending delete"},
    {"pendingRenew", "pending renew"},
    {"pendingRestore", "pending restore"},
    {"pendingTransfer", "pending transfer"},
    {"pendingUpdate", "pending update"},
    {"redemptionPeriod", "redemption period"},
    {"renewPeriod", "renew period"},
    {"serverDeleteProhibited", "server delete prohibited"},
    {"serverHold", "server hold"},
    {"serverRenewProhibited", "server renew prohibited"},
    {"serverTransferProhibited", "server transfer prohibited"},
    {"serverUpdateProhibited", "server update prohibited"},
    {"transferPeriod", "transfer period"},
}};

bool IsStatusSeparator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n';
}

}  // namespace

std::vector<std::string> SplitStatus(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsStatusSeparator(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsStatusSeparator(text[i])) ++i;
    if (i == start) break;
    std::string word(text.substr(start, i - start));
    if (std::find(words.begin(), words.end(), word) == words.end())
      words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::string_view> RdapStatus(std::string_view epp) {
  for (const auto& [from, to] : kEppToRdap)
    if (EqualsIgnoringAsciiCase(from, epp)) return to;
  return std::nullopt;
}

}  // namespace vireod
