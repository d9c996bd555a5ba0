#include "common/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vireod {
namespace {

// The longest literal inet_pton(AF_INET6) accepts is 45 characters
// ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255").
constexpr size_t kMaxV6Text = INET6_ADDRSTRLEN - 1;

// The finaliser of splitmix64: every input bit reaches every output bit, so
// addresses that differ only in a few low bits spread over a table.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t LoadBigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Four dot-separated decimal numbers 0-255 of 1 to 3 digits each, in host
// order. Leading zeros are decimal, never octal: "010" is ten.
std::optional<uint32_t> ParseDottedQuad(std::string_view text) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned number = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3)
      number = number * 10 + static_cast<unsigned>(text[i++] - '0');
    if (i == start || number > 255) return std::nullopt;
    value = value << 8 | number;
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

std::optional<IpAddress> ParseV6(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.size() > kMaxV6Text || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buffer[kMaxV6Text + 1];
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  in6_addr address;
  if (inet_pton(AF_INET6, buffer, &address) != 1) return std::nullopt;
  return IpAddress::V6(address.s6_addr);
}

}  // namespace

size_t ClientKey::Hash::operator()(const ClientKey& key) const noexcept {
  return static_cast<size_t>(
      Mix(key.value_ ^ (key.v6_ ? 0x9e3779b97f4a7c15ULL : 0) ^ uint64_t{key.bits_} << 56));
}

ClientKey ClientKey::Wider() const {
  if (bits_ != 0) return ClientKey(false, 0, 64);
  const uint8_t bits = v6_ ? 16 : 8;
  return ClientKey(v6_, value_ >> bits << bits, bits);
}

std::string ClientKey::ToString() const {
  if (bits_ == 64) return "*";
  if (!v6_) {
    const std::string address = IpAddress::V4(static_cast<uint32_t>(value_)).ToString();
    return bits_ == 0 ? address : address + "/" + std::to_string(32 - bits_);
  }
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value_ >> (56 - 8 * i));
  return IpAddress::V6(bytes).ToString() + "/" + std::to_string(64 - bits_);
}

size_t IpAddress::Hash::operator()(const IpAddress& address) const noexcept {
  const uint64_t high = LoadBigEndian64(address.bytes_.data());
  const uint64_t low = LoadBigEndian64(address.bytes_.data() + 8);
  return static_cast<size_t>(Mix(high ^ Mix(low ^ static_cast<uint64_t>(address.family_))));
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (const std::optional<uint32_t> v4 = ParseDottedQuad(text)) return V4(*v4);
  return ParseV6(text);
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* address, socklen_t length,
                                                 uint16_t* port) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t)))
    return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    if (port != nullptr) *port = ntohs(in.sin_port);
    return V4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    if (port != nullptr) *port = ntohs(in6.sin6_port);
    return V6(in6.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

IpAddress IpAddress::V4(uint32_t host_order) {
  IpAddress address;
  for (int i = 0; i < 4; ++i) address.bytes_[i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
  return address;
}

IpAddress IpAddress::V6(std::span<const uint8_t, 16> network_order) {
  IpAddress address;
  address.family_ = Family::kV6;
  std::copy(network_order.begin(), network_order.end(), address.bytes_.begin());
  return address;
}

std::string IpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN];
  return std::string(text, Format(text));
}

size_t IpAddress::Format(char (&text)[INET6_ADDRSTRLEN]) const {
  if (is_v4()) {
    // Every connection's log entry names its client: four numbers written
    // directly, where inet_ntop goes through sprintf.
    char* out = text;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) *out++ = '.';
      out = std::to_chars(out, text + sizeof text, bytes_[i]).ptr;
    }
    return static_cast<size_t>(out - text);
  }
  inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  return std::strlen(text);
}

std::string IpAddress::WithPort(uint16_t port) const {
  std::string out;
  AppendWithPort(out, port);
  return out;
}

void IpAddress::AppendTo(std::string& out) const {
  char text[INET6_ADDRSTRLEN];
  out.append(text, Format(text));
}

void IpAddress::AppendWithPort(std::string& out, uint16_t port) const {
  char text[INET6_ADDRSTRLEN];
  const size_t length = Format(text);
  if (!is_v4()) out += '[';
  out.append(text, length);
  if (!is_v4()) out += ']';
  out += ':';
  char digits[8];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
}

namespace {

template <class Address>
socklen_t Put(const Address& address, sockaddr_storage* out) {
  std::memcpy(out, &address, sizeof address);
  return sizeof address;
}

}  // namespace

socklen_t IpAddress::ToSockaddr(uint16_t port, sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, bytes_.data(), 4);
    return Put(in, out);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
  return Put(in6, out);
}

IpAddress IpAddress::Masked(int prefix_length) const {
  std::array<uint8_t, 16> bytes{};
  const std::span<const uint8_t> in = this->bytes();
  for (size_t i = 0; i < in.size(); ++i) {
    const int bits = std::clamp(prefix_length - static_cast<int>(i) * 8, 0, 8);
    bytes[i] = static_cast<uint8_t>(in[i] & (0xFF00 >> bits));
  }
  if (is_v4())
    return V4(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
              bytes[3]);
  return V6(bytes);
}

IpAddress IpAddress::Unmapped() const {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (is_v4() || std::memcmp(bytes_.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return *this;
  return V4(uint32_t{bytes_[12]} << 24 | uint32_t{bytes_[13]} << 16 | uint32_t{bytes_[14]} << 8 |
            bytes_[15]);
}

ClientKey IpAddress::ToClientKey() const {
  const IpAddress address = Unmapped();
  if (address.is_v4()) return ClientKey(false, LoadBigEndian64(address.bytes_.data()) >> 32);
  return ClientKey(true, LoadBigEndian64(address.bytes_.data()));
}

AddressRange::AddressRange(const IpAddress& network, int prefix_length)
    : network_(network.Masked(prefix_length)), prefix_length_(prefix_length) {}

std::optional<AddressRange> AddressRange::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<IpAddress> address = IpAddress::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const int max = address->is_v4() ? 32 : 128;
  int prefix_length = max;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), IsDigit))
      return std::nullopt;
    prefix_length = 0;
    for (char c : digits) prefix_length = prefix_length * 10 + (c - '0');
    if (prefix_length > max) return std::nullopt;
  }
  // Every address of a range at least /96 long inside ::ffff:0:0/96 is
  // IPv4-mapped: hold it as the IPv4 range, which is how Contains sees them.
  if (!address->is_v4() && prefix_length >= 96 && address->Unmapped().is_v4()) {
    address = address->Unmapped();
    prefix_length -= 96;
  }
  return AddressRange(*address, prefix_length);
}

bool AddressRange::Contains(const IpAddress& address) const {
  const IpAddress candidate = address.Unmapped();
  return candidate.family() == network_.family() && candidate.Masked(prefix_length_) == network_;
}

std::string AddressRange::ToString() const {
  return network_.ToString() + "/" + std::to_string(prefix_length_);
}

std::optional<AddressSet> AddressSet::Parse(std::string_view list, std::string* bad_item) {
  AddressSet set;
  if (std::all_of(list.begin(), list.end(), IsBlank)) return set;
  for (size_t begin = 0;;) {
    const size_t comma = list.find(',', begin);
    std::string_view item = list.substr(begin, comma - begin);
    while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
    std::optional<AddressRange> range = AddressRange::Parse(item);
    if (!range) {
      if (bad_item != nullptr) bad_item->assign(item);
      return std::nullopt;
    }
    set.ranges_.push_back(*range);
    if (comma == std::string_view::npos) return set;
    begin = comma + 1;
  }
}

bool AddressSet::Contains(const IpAddress& address) const {
  const IpAddress candidate = address.Unmapped();
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange& range) { return range.Contains(candidate); });
}

}  // namespace vireod
