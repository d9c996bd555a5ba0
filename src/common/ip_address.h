// IPv4 and IPv6 addresses as values, the key per-client tables count by, and
// sets of address ranges (the "who may do this" lists of the configuration).
// Pure logic, no name resolution. Values are immutable once made: share them
// between threads freely.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vireod {

// What per-client tables count by: the whole address of an IPv4 client, the
// /64 prefix of an IPv6 one (one host or site usually holds a whole /64, so
// counting single IPv6 addresses would let it multiply itself). A table
// without room for a client's own key counts it under a wider one: its IPv4
// /24 or IPv6 /48 (as many /64s as a site may get), and past those the one
// key of every client.
class ClientKey {
 public:
  struct Hash {
    size_t operator()(const ClientKey& key) const noexcept;
  };

  // The key of 0.0.0.0.
  ClientKey() = default;

  // The next wider key: a client's own key gives its /24 or /48, those give
  // the key of every client, which is its own wider key.
  ClientKey Wider() const;

  friend auto operator<=>(const ClientKey&, const ClientKey&) = default;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;

  // "192.0.2.7", "2001:db8:1:2::/64", "192.0.2.0/24", "2001:db8:1::/48";
  // "*" for every client.
  std::string ToString() const;

 private:
  friend class IpAddress;
  ClientKey(bool v6, uint64_t value, uint8_t bits = 0) : v6_(v6), value_(value), bits_(bits) {}

  bool v6_ = false;
  uint64_t value_ = 0;  // the IPv4 address, or the top 64 bits of the IPv6 one; host bits clear
  uint8_t bits_ = 0;    // bits of value_ left out, past the client's own key (0, 8 or 16; 64: all)
};

class IpAddress {
 public:
  enum class Family { kV4, kV6 };

  struct Hash {
    size_t operator()(const IpAddress& address) const noexcept;
  };

  // 0.0.0.0.
  IpAddress() = default;

  // IPv4: exactly four dot-separated decimal numbers 0-255 of 1 to 3 digits
  // each (leading zeros allowed: "010.0.0.1" is 10.0.0.1). IPv6: any literal
  // inet_pton(AF_INET6) accepts, optionally inside one pair of square
  // brackets ("[::1]"); no zone ("%eth0"). Nothing else: no host names, no
  // shorthand like "1.2.3", no blanks.
  static std::optional<IpAddress> Parse(std::string_view text);
  // From a socket address: AF_INET or AF_INET6 with `length` covering it,
  // nullopt otherwise. Its port goes to *port when `port` is given.
  static std::optional<IpAddress> FromSockaddr(const sockaddr* address, socklen_t length,
                                               uint16_t* port = nullptr);
  static IpAddress V4(uint32_t host_order);
  static IpAddress V6(std::span<const uint8_t, 16> network_order);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::kV4; }
  // The address in network order: 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> bytes() const {
    return std::span<const uint8_t>(bytes_.data(), is_v4() ? 4 : 16);
  }

  // "192.0.2.7", "2001:db8::5" (inet_ntop's canonical text).
  std::string ToString() const;
  // ToString's text, appended to `out`.
  void AppendTo(std::string& out) const;
  // "192.0.2.7:43", "[2001:db8::5]:43".
  std::string WithPort(uint16_t port) const;
  // The same, appended to `out`.
  void AppendWithPort(std::string& out, uint16_t port) const;
  // Fills a sockaddr_in or sockaddr_in6 (the rest of *out zeroed), as bind()
  // and connect() take it; returns its length.
  socklen_t ToSockaddr(uint16_t port, sockaddr_storage* out) const;

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address a.b.c.d
  // (what a dual-stack socket reports for an IPv4 client); others unchanged.
  IpAddress Unmapped() const;
  // The address with every bit past the first `prefix_length` cleared: the
  // first address of its /prefix_length network.
  IpAddress Masked(int prefix_length) const;
  // The client key of this address; IPv4-mapped addresses count as IPv4.
  ClientKey ToClientKey() const;

  // IPv4 before IPv6, then by value.
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  // ToString's text into `text`; returns its length.
  size_t Format(char (&text)[INET6_ADDRSTRLEN]) const;

  Family family_ = Family::kV4;
  std::array<uint8_t, 16> bytes_{};  // network order; bytes past an IPv4 address stay zero
};

// One address or CIDR range: "10.0.0.0/8", "192.0.2.7", "2001:db8::/32",
// "[::1]", "[2001:db8::]/48". Host bits past the prefix are allowed and
// ignored; the prefix length is 0-32 for IPv4, 0-128 for IPv6, written in
// decimal. A range inside ::ffff:0:0/96 (prefix 96 or longer) is held as the
// IPv4 range it maps, and Contains() looks at IPv4-mapped addresses as IPv4,
// so "::ffff:10.0.0.0/104" and "10.0.0.0/8" are the same range; an IPv6
// range with a shorter prefix ("::/0") holds no IPv4 client.
class AddressRange {
 public:
  static std::optional<AddressRange> Parse(std::string_view text);

  bool Contains(const IpAddress& address) const;

  // The first address (host bits cleared) and the prefix length.
  const IpAddress& network() const { return network_; }
  int prefix_length() const { return prefix_length_; }
  // "10.0.0.0/8", "2001:db8::/32".
  std::string ToString() const;

  friend bool operator==(const AddressRange&, const AddressRange&) = default;

 private:
  AddressRange(const IpAddress& network, int prefix_length);

  IpAddress network_;
  int prefix_length_ = 0;
};

// A comma-separated list of ranges as AddressRange::Parse reads them; blanks
// (spaces and tabs) around an item are ignored; an empty or all-blank text is
// the empty set.
class AddressSet {
 public:
  AddressSet() = default;

  // nullopt when any item is not a valid range (an empty one included); that
  // item, without its blanks, goes to *bad_item when it is given.
  static std::optional<AddressSet> Parse(std::string_view list, std::string* bad_item = nullptr);

  // Whether any range contains `address`; an IPv4-mapped IPv6 address is
  // looked at as IPv4.
  bool Contains(const IpAddress& address) const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace vireod
