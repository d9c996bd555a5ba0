/*
 * Reads replication positions from text, merges them and tells whether one has caught up with
 * another. Parse makes a one-entry position of each item and merges it in through Join, which
 * keeps sequences_ sorted by domain with one entry per domain. The binary searches, and the
 * equality of two positions, rely on that order.
 */
#include "lookup/gtid_position.h"

#include <algorithm>
#include <charconv>

namespace vireod {
namespace {

template <class Number>
bool ParseDecimal(std::string_view text, Number* number) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  // The number must take up the whole text: "42x" stops at the x and fails, as does a value too
  // large for the type.
  return error == std::errc() && end == text.data() + text.size();
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<GtidPosition> GtidPosition::Parse(std::string_view text) {
  GtidPosition position;
  // Only a wholly blank text is the empty position; "0-1-42," fails, since the item after its
  // comma has no hyphen.
  if (Trimmed(text).empty()) return position;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = Trimmed(text.substr(0, comma));
    const size_t first = item.find('-');
    const size_t second = first == std::string_view::npos ? first : item.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    uint32_t domain = 0, server = 0;
    uint64_t sequence = 0;
    if (!ParseDecimal(item.substr(0, first), &domain) ||
        !ParseDecimal(item.substr(first + 1, second - first - 1), &server) ||
        !ParseDecimal(item.substr(second + 1), &sequence))
      return std::nullopt;
    GtidPosition one;
    one.sequences_.emplace_back(domain, sequence);
    position.Join(one);
    if (comma == std::string_view::npos) return position;
    text.remove_prefix(comma + 1);
  }
}

uint64_t GtidPosition::SequenceIn(uint32_t domain) const {
  // With sequence 0 the pair sorts at or before any entry of the domain, so the search lands on
  // that entry whatever its number.
  const auto it =
      std::lower_bound(sequences_.begin(), sequences_.end(), std::make_pair(domain, uint64_t{0}));
  return it != sequences_.end() && it->first == domain ? it->second : 0;
}

bool GtidPosition::Reached(const GtidPosition& target) const {
  return std::all_of(target.sequences_.begin(), target.sequences_.end(),
                     [this](const auto& entry) { return SequenceIn(entry.first) >= entry.second; });
}

void GtidPosition::Join(const GtidPosition& other) {
  for (const auto& [domain, sequence] : other.sequences_) {
    const auto it =
        std::lower_bound(sequences_.begin(), sequences_.end(), std::make_pair(domain, uint64_t{0}));
    if (it != sequences_.end() && it->first == domain) {
      it->second = std::max(it->second, sequence);
    } else {
      sequences_.emplace(it, domain, sequence);
    }
  }
}

}  // namespace vireod
