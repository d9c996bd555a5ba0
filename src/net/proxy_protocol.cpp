#include "net/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace vireod {
namespace {

// The fewest characters that, appended to a field's text, make it valid;
// nullopt when no characters can. A field that is already valid needs 0.
// Counting them (rather than saying yes or no) lets a version 1 line that
// could only become valid past its 107 bytes be rejected at once.
using Completion = std::optional<size_t>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four dot-separated decimal numbers 0-255 without leading zeros: what the
// protocol prescribes, and what inet_pton takes at the end of an IPv6 text.
Completion CompleteV4(std::string_view text) {
  int dots = 0;
  int digits = 0;
  unsigned number = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      if (digits > 0 && number == 0) return std::nullopt;  // a leading zero
      number = number * 10 + static_cast<unsigned>(c - '0');
      if (number > 255) return std::nullopt;
      ++digits;
    } else if (c == '.' && digits > 0 && dots < 3) {
      ++dots;
      digits = 0;
      number = 0;
    } else {
      return std::nullopt;
    }
  }
  // The number being read (one digit if none yet), then ".0" per number left.
  return (digits == 0 ? 1 : 0) + 2 * static_cast<size_t>(3 - dots);
}

// The grammar inet_pton(AF_INET6) reads: up to eight groups of 1-4 hex
// digits separated by ':', at most one "::" standing for at least one zero
// group, and optionally an IPv4 address in place of the last two groups.
Completion CompleteV6(std::string_view text) {
  constexpr int kGroups = 8;
  if (text.empty()) return 2;  // "::"
  size_t i = 0;
  if (text[0] == ':') {  // a leading ':' must be the start of "::"
    if (text.size() == 1) return 1;
    if (text[1] != ':') return std::nullopt;
    i = 1;
  }
  size_t group_start = i;
  int groups = 0;  // groups finished by a ':'
  int digits = 0;  // of the group being read
  bool compressed = false;
  bool ends_compressed = false;  // the last ':' read was the second of "::"
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsHexDigit(c)) {
      if (digits == 4) return std::nullopt;
      ++digits;
      ends_compressed = false;
    } else if (c == ':') {
      group_start = i + 1;
      if (digits == 0) {
        if (compressed) return std::nullopt;
        compressed = ends_compressed = true;
      } else {
        if (groups == kGroups) return std::nullopt;
        ++groups;
        digits = 0;
      }
    } else if (c == '.') {
      // The IPv4 address ends the text and takes the place of two groups;
      // "::" must still stand for at least one.
      const Completion v4 = CompleteV4(text.substr(group_start));
      const int total = groups + 2;
      if (!v4 || total > kGroups || (compressed ? total == kGroups : total != kGroups))
        return std::nullopt;
      return v4;
    } else {
      return std::nullopt;
    }
  }
  if (digits > 0) {  // the last group counts once it is finished
    const int total = groups + 1;
    if (compressed) return total < kGroups ? Completion(0) : std::nullopt;
    if (total == kGroups) return 0;
    return total < kGroups ? Completion(2) : std::nullopt;  // "::"
  }
  // The text ends with ':'.
  if (ends_compressed) return groups < kGroups ? Completion(0) : std::nullopt;
  // A single ':' after a group: a next group, or ':' to make it "::".
  if (compressed) return groups + 1 < kGroups ? Completion(1) : std::nullopt;
  return groups < kGroups ? Completion(1) : std::nullopt;
}

// A decimal port 0-65535 without leading zeros.
Completion CompletePort(std::string_view text) {
  if (text.empty()) return 1;
  if (text.size() > 5 || (text.size() > 1 && text[0] == '0') ||
      !std::all_of(text.begin(), text.end(), IsDigit))
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535 ? Completion(0) : std::nullopt;
}

// "PROXY UNKNOWN": the rest of the line, from `end`, is ignored, but it is
// still one line.
ProxyParseResult ParseV1Unknown(std::string_view data, size_t end, ProxyHeader* header,
                                size_t* length) {
  const size_t size = data.size();
  const size_t line_end = data.find_first_of("\r\n", end);
  if (line_end == std::string_view::npos)
    return size + 2 <= kMaxProxyV1Length ? ProxyParseResult::kNeedMore
                                         : ProxyParseResult::kMalformed;
  if (data[line_end] == '\n') return ProxyParseResult::kMalformed;
  if (line_end + 1 == size)
    return line_end + 2 <= kMaxProxyV1Length ? ProxyParseResult::kNeedMore
                                             : ProxyParseResult::kMalformed;
  if (data[line_end + 1] != '\n') return ProxyParseResult::kMalformed;
  *header = ProxyHeader{};
  header->local = true;
  *length = line_end + 2;
  return ProxyParseResult::kDone;
}

// "TCP4" or "TCP6" (`v4`): the addresses and ports from `pos`, and the CRLF.
ProxyParseResult ParseV1Addresses(std::string_view data, size_t pos, bool v4, ProxyHeader* header,
                                  size_t* length) {
  const size_t size = data.size();
  // Source and destination address, source and destination port; then for
  // each, the fewest bytes the fields after it take with their separators
  // and the CRLF (" 0.0.0.0 0 0\r\n" after an IPv4 source, say).
  const size_t min_address = v4 ? 7 : 2;
  const size_t rest_after[4] = {min_address + 7, 6, 4, 2};
  IpAddress addresses[2];
  uint16_t ports[2] = {0, 0};
  for (int field = 0; field < 4; ++field) {
    const bool is_address = field < 2;
    const size_t end = data.find_first_of(" \r", pos);
    const std::string_view text = data.substr(pos, end - pos);
    const Completion needed =
        is_address ? (v4 ? CompleteV4(text) : CompleteV6(text)) : CompletePort(text);
    if (!needed) return ProxyParseResult::kMalformed;
    if (end == std::string_view::npos)
      return size + *needed + rest_after[field] <= kMaxProxyV1Length ? ProxyParseResult::kNeedMore
                                                                     : ProxyParseResult::kMalformed;
    if (*needed != 0 || data[end] != (field < 3 ? ' ' : '\r')) return ProxyParseResult::kMalformed;
    if (is_address) {
      const std::optional<IpAddress> address = IpAddress::Parse(text);
      if (!address || address->is_v4() != v4) return ProxyParseResult::kMalformed;
      addresses[field] = *address;
    } else {
      unsigned port = 0;
      for (char c : text) port = port * 10 + static_cast<unsigned>(c - '0');
      ports[field - 2] = static_cast<uint16_t>(port);
    }
    pos = end + 1;
  }
  if (pos == size)
    return pos + 1 <= kMaxProxyV1Length ? ProxyParseResult::kNeedMore
                                        : ProxyParseResult::kMalformed;
  if (data[pos] != '\n') return ProxyParseResult::kMalformed;

  *header = ProxyHeader{false, addresses[0], ports[0], addresses[1], ports[1]};
  *length = pos + 1;
  return ProxyParseResult::kDone;
}

ProxyParseResult ParseV1(std::string_view data, ProxyHeader* header, size_t* length) {
  constexpr std::string_view kProxy = "PROXY ";
  constexpr std::string_view kWords[] = {"TCP4", "TCP6", "UNKNOWN"};
  // Nothing past the longest line matters: a line not ended by then never is.
  data = data.substr(0, kMaxProxyV1Length);
  const size_t size = data.size();

  const size_t have = std::min(size, kProxy.size());
  if (data.substr(0, have) != kProxy.substr(0, have)) return ProxyParseResult::kMalformed;
  if (size == have) return ProxyParseResult::kNeedMore;

  const size_t pos = kProxy.size();
  const size_t end = data.find_first_of(" \r", pos);
  const std::string_view word = data.substr(pos, end - pos);
  if (end == std::string_view::npos) {
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [&](std::string_view w) { return w.starts_with(word); })
               ? ProxyParseResult::kNeedMore
               : ProxyParseResult::kMalformed;
  }
  if (word == "UNKNOWN") return ParseV1Unknown(data, end, header, length);
  const bool v4 = word == "TCP4";
  if ((!v4 && word != "TCP6") || data[end] != ' ') return ProxyParseResult::kMalformed;
  return ParseV1Addresses(data, end + 1, v4, header, length);
}

constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2FixedLength = 16;

uint8_t Byte(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }
uint16_t BigEndian16(std::string_view data, size_t i) {
  return static_cast<uint16_t>(Byte(data, i) << 8 | Byte(data, i + 1));
}

// What the addresses of a PROXY command are: their kind and the bytes they
// take at the start of the block.
struct V2Layout {
  enum class Addresses { kNone, kV4, kV6 } addresses = Addresses::kNone;
  size_t address_block = 0;
};

// The address family in the high half of `family_transport` (0 UNSPEC,
// 1 INET, 2 INET6, 3 UNIX), the transport in the low one (0 UNSPEC,
// 1 STREAM, 2 DGRAM); nullopt for a malformed pair.
std::optional<V2Layout> V2AddressLayout(uint8_t family_transport) {
  const int family = family_transport >> 4;
  const int transport = family_transport & 0x0F;
  if (family > 3 || transport > 2) return std::nullopt;
  V2Layout layout;
  if (family == 1 || family == 2) {
    // A WHOIS server speaks TCP only: UDP cannot have been relayed to it.
    if (transport == 2) return std::nullopt;
    if (transport == 1) {
      layout.addresses = family == 1 ? V2Layout::Addresses::kV4 : V2Layout::Addresses::kV6;
      layout.address_block = family == 1 ? 2 * 4 + 2 * 2 : 2 * 16 + 2 * 2;
    }
  } else if (family == 3 && transport != 0) {
    layout.address_block = 2 * 108;
  }
  return layout;
}

// After the addresses, whole TLVs from `tlv` to `total`, the end of the
// block: each one is checked as soon as its type and length have arrived.
bool V2TlvsFit(std::string_view data, size_t tlv, size_t total) {
  while (tlv < total) {
    if (total - tlv < 3) return false;
    if (data.size() < tlv + 3) break;
    tlv += 3 + BigEndian16(data, tlv + 1);
    if (tlv > total) return false;
  }
  return true;
}

// The header of a complete block: the addresses `layout` says it gives.
ProxyHeader V2Header(std::string_view data, const V2Layout& layout) {
  using Addresses = V2Layout::Addresses;
  ProxyHeader header;
  header.local = layout.addresses == Addresses::kNone;
  if (header.local) return header;
  const uint8_t* block = reinterpret_cast<const uint8_t*>(data.data()) + kV2FixedLength;
  if (layout.addresses == Addresses::kV4) {
    auto v4 = [&](size_t at) {
      return IpAddress::V4(uint32_t{block[at]} << 24 | uint32_t{block[at + 1]} << 16 |
                           uint32_t{block[at + 2]} << 8 | block[at + 3]);
    };
    header.source = v4(0);
    header.destination = v4(4);
  } else {
    header.source = IpAddress::V6(std::span<const uint8_t, 16>(block, 16));
    header.destination = IpAddress::V6(std::span<const uint8_t, 16>(block + 16, 16));
  }
  header.source_port = BigEndian16(data, kV2FixedLength + layout.address_block - 4);
  header.destination_port = BigEndian16(data, kV2FixedLength + layout.address_block - 2);
  return header;
}

ProxyParseResult ParseV2(std::string_view data, ProxyHeader* header, size_t* length) {
  const size_t size = data.size();
  if (std::memcmp(data.data(), kV2Signature, std::min(size, sizeof kV2Signature)) != 0)
    return ProxyParseResult::kMalformed;
  if (size <= sizeof kV2Signature) return ProxyParseResult::kNeedMore;

  // Version 2 in the high half, the command in the low one: 0 LOCAL, 1 PROXY.
  const uint8_t version_command = Byte(data, 12);
  if (version_command >> 4 != 2 || (version_command & 0x0F) > 1)
    return ProxyParseResult::kMalformed;
  const bool proxy = (version_command & 0x0F) == 1;
  if (size == 13) return ProxyParseResult::kNeedMore;

  // LOCAL ignores the family and transport, addresses and all.
  const std::optional<V2Layout> layout = proxy ? V2AddressLayout(Byte(data, 13)) : V2Layout{};
  if (!layout) return ProxyParseResult::kMalformed;
  if (size < kV2FixedLength) return ProxyParseResult::kNeedMore;

  const size_t block_length = BigEndian16(data, 14);
  if (block_length > kMaxProxyV2Length || block_length < layout->address_block)
    return ProxyParseResult::kMalformed;
  const size_t total = kV2FixedLength + block_length;
  if (layout->addresses != V2Layout::Addresses::kNone &&
      !V2TlvsFit(data, kV2FixedLength + layout->address_block, total))
    return ProxyParseResult::kMalformed;
  if (size < total) return ProxyParseResult::kNeedMore;

  *header = V2Header(data, *layout);
  *length = total;
  return ProxyParseResult::kDone;
}

}  // namespace

ProxyParseResult ParseProxyHeader(std::string_view data, ProxyHeader* header, size_t* length) {
  if (data.empty()) return ProxyParseResult::kNeedMore;
  // The two versions differ from the first byte on.
  if (data[0] == 'P') return ParseV1(data, header, length);
  if (data[0] == kV2Signature[0]) return ParseV2(data, header, length);
  return ProxyParseResult::kMalformed;
}

}  // namespace vireod
