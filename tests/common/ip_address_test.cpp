#include "common/ip_address.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace vireod {
namespace {

using Family = IpAddress::Family;

IpAddress Ip(std::string_view text) {
  const std::optional<IpAddress> address = IpAddress::Parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress());
}

TEST(IpAddressTest, Parsing) {
  const struct {
    std::string text;
    const char* canonical;  // nullptr: rejected
  } cases[] = {
      // IPv4: four decimal numbers, nothing more, nothing less.
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.0.0.1", "10.0.0.1"},  // decimal, not octal
      {"1.2.3.004", "1.2.3.4"},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"1..2.3", nullptr},
      {"0001.2.3.4", nullptr},
      {"00001.2.3.4", nullptr},
      {"a.b.c.d", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"+1.2.3.4", nullptr},
      {"2130706433", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1.2.3.4/32", nullptr},
      {"[1.2.3.4]", nullptr},
      // IPv6: what inet_pton reads, brackets optional.
      {"::1", "::1"},
      {"::", "::"},
      {"[::1]", "::1"},
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"[2001:db8::]", "2001:db8::"},
      {"0000:0000:0000:0000:0000:0000:255.255.255.255", "::255.255.255.255"},
      {":::", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"12345::", nullptr},
      {"::g", nullptr},
      {"[::1", nullptr},
      {"::1]", nullptr},
      {"[[::1]]", nullptr},
      {"[]", nullptr},
      {"[", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[fe80::1%1]", nullptr},
      {"::1 ", nullptr},
      {"[::1]:43", nullptr},
      {std::string("::1\0", 4), nullptr},
      {"::ffff:01.2.3.4", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<IpAddress> address = IpAddress::Parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(address.has_value()) << '"' << c.text << "\" gave " << address->ToString();
      continue;
    }
    ASSERT_TRUE(address.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(address->ToString(), c.canonical) << c.text;
    EXPECT_EQ(address->family(), c.text.find(':') == std::string::npos ? Family::kV4 : Family::kV6)
        << c.text;
  }
}

TEST(IpAddressTest, ValuesAndSocketAddresses) {
  const IpAddress v4 = IpAddress::V4(0xC0000207);
  EXPECT_EQ(v4.ToString(), "192.0.2.7");
  EXPECT_EQ(std::vector<uint8_t>(v4.bytes().begin(), v4.bytes().end()),
            (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(v4.WithPort(43), "192.0.2.7:43");
  EXPECT_EQ(Ip("2001:db8::5").WithPort(65535), "[2001:db8::5]:65535");
  // IPv4 text is written without inet_ntop: its widths and extremes.
  const struct {
    uint32_t value;
    const char* text;
  } v4_texts[] = {
      {0, "0.0.0.0:0"},
      {0xFFFFFFFF, "255.255.255.255:65535"},
      {0x0A000001, "10.0.0.1:1"},
      {0x7F00FF63, "127.0.255.99:4343"},
  };
  const uint16_t ports[] = {0, 65535, 1, 4343};
  for (size_t i = 0; i < std::size(v4_texts); ++i) {
    const IpAddress address = IpAddress::V4(v4_texts[i].value);
    EXPECT_EQ(address.WithPort(ports[i]), v4_texts[i].text);
    std::string appended = "Client connected ";
    address.AppendWithPort(appended, ports[i]);
    EXPECT_EQ(appended, std::string("Client connected ") + v4_texts[i].text);
  }
  EXPECT_EQ(Ip("::ffff:192.0.2.1").WithPort(43), "[::ffff:192.0.2.1]:43");
  const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IpAddress::V6(loopback), Ip("::1"));
  EXPECT_EQ(IpAddress(), Ip("0.0.0.0"));

  // Through the socket address and back, port included.
  for (const char* text : {"192.0.2.7", "0.0.0.0", "2001:db8::5", "::ffff:10.0.0.1"}) {
    const IpAddress address = Ip(text);
    sockaddr_storage storage;
    std::memset(&storage, 0xAB, sizeof storage);
    const socklen_t length = address.ToSockaddr(4343, &storage);
    EXPECT_EQ(length, address.family() == Family::kV4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6))
        << text;
    uint16_t port = 0;
    const std::optional<IpAddress> back =
        IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length, &port);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, address) << text;
    EXPECT_EQ(port, 4343) << text;
    if (address.family() == Family::kV6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
      EXPECT_EQ(in6->sin6_flowinfo, 0u) << text;
      EXPECT_EQ(in6->sin6_scope_id, 0u) << text;
    }
    // One byte short of the structure its family needs.
    EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length - 1))
        << text;
  }
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  EXPECT_FALSE(
      IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address));
  EXPECT_FALSE(IpAddress::FromSockaddr(nullptr, sizeof(sockaddr_in6)));
}

TEST(IpAddressTest, UnmappedAndClientKeys) {
  const struct {
    const char* text;
    const char* unmapped;
    const char* key;
  } cases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"::ffff:0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"::192.0.2.7", "::192.0.2.7", "::/64"},           // IPv4-compatible: not mapped
      {"::fffe:192.0.2.7", "::fffe:c000:207", "::/64"},  // not the mapped prefix
      {"64:ff9b::192.0.2.7", "64:ff9b::c000:207", "64:ff9b::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ip(c.text).Unmapped().ToString(), c.unmapped) << c.text;
    EXPECT_EQ(Ip(c.text).ToClientKey().ToString(), c.key) << c.text;
  }

  const struct {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::", "2001:db8:1:3::", false},
      {"2001:db8:1:2::", "2001:db9:1:2::", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0", "::", false},  // equal numbers, different families
      {"0.0.0.1", "::1", false},
  };
  for (const auto& p : pairs) {
    const ClientKey a = Ip(p.a).ToClientKey(), b = Ip(p.b).ToClientKey();
    EXPECT_EQ(a == b, p.same) << p.a << " / " << p.b;
    if (p.same) {
      EXPECT_EQ(ClientKey::Hash()(a), ClientKey::Hash()(b)) << p.a << " / " << p.b;
    }
    EXPECT_EQ(std::set<ClientKey>({a, b}).size(), p.same ? 1u : 2u) << p.a << " / " << p.b;
  }
}

TEST(IpAddressTest, OrderAndHash) {
  // Sorted: IPv4 before IPv6, each by value; equal texts collapse.
  const std::vector<const char*> texts = {"0.0.0.0",    "10.0.0.1", "010.0.0.1", "192.0.2.7",
                                          "::",         "::1",      "[::1]",     "::ffff:0.0.0.0",
                                          "2001:db8::", "ffff::"};
  std::vector<IpAddress> sorted;
  for (const char* text : texts) sorted.push_back(Ip(text));
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::string> order;
  for (const IpAddress& address : sorted) order.push_back(address.ToString());
  EXPECT_EQ(order, (std::vector<std::string>{"0.0.0.0", "10.0.0.1", "192.0.2.7", "::", "::1",
                                             "::ffff:0.0.0.0", "2001:db8::", "ffff::"}));

  std::unordered_set<IpAddress, IpAddress::Hash> set;
  for (const char* text : texts) set.insert(Ip(text));
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.count(Ip("10.0.0.1")));
  EXPECT_FALSE(set.count(Ip("10.0.0.2")));
}

TEST(AddressRangeTest, ParsingAndContains) {
  const struct {
    const char* range;
    const char* shown;  // nullptr: rejected
    std::vector<const char*> inside, outside;
  } cases[] = {
      {"10.0.0.0/8",
       "10.0.0.0/8",
       {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"},
       {"9.255.255.255", "11.0.0.0", "::a00:0", "::ffff:11.0.0.0"}},
      {"10.1.2.3/8", "10.0.0.0/8", {"10.200.0.0"}, {"11.0.0.0"}},  // host bits ignored
      {"192.0.2.7", "192.0.2.7/32", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},
      {"192.0.2.7/31", "192.0.2.6/31", {"192.0.2.6", "192.0.2.7"}, {"192.0.2.5", "192.0.2.8"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "::ffff:1.2.3.4"}, {"::", "::1"}},
      {"::/0",
       "::/0",
       {"::", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"0.0.0.0", "1.2.3.4", "::ffff:1.2.3.4"}},
      {"2001:db8::/64",
       "2001:db8::/64",
       {"2001:db8::", "2001:db8::ffff:ffff:ffff:ffff"},
       {"2001:db8:0:1::", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"2001:db8::/33", "2001:db8::/33", {"2001:db8:7fff:ffff::"}, {"2001:db8:8000::"}},
      {"2001:db8::1/128", "2001:db8::1/128", {"2001:db8::1"}, {"2001:db8::", "2001:db8::2"}},
      {"[::1]", "::1/128", {"::1"}, {"::", "::2", "0.0.0.1"}},
      {"[2001:db8::]/32", "2001:db8::/32", {"2001:db8:ffff::"}, {"2001:db9::"}},
      // Inside the mapped block it is the IPv4 range it maps.
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", {"10.1.2.3", "::ffff:10.1.2.3"}, {"11.0.0.0"}},
      {"::ffff:0:0/96", "0.0.0.0/0", {"1.2.3.4", "::ffff:1.2.3.4"}, {"::1"}},
      {"::ffff:0:0/95", "::fffe:0:0/95", {"::fffe:1:2"}, {"1.2.3.4", "::ffff:1.2.3.4"}},
      {"10.0.0.0/33", nullptr, {}, {}},
      {"::/129", nullptr, {}, {}},
      {"10.0.0.0/", nullptr, {}, {}},
      {"/8", nullptr, {}, {}},
      {"10.0.0.0/-1", nullptr, {}, {}},
      {"10.0.0.0/+8", nullptr, {}, {}},
      {"10.0.0.0/0008", nullptr, {}, {}},
      {"10.0.0.0/ 8", nullptr, {}, {}},
      {"10.0.0.0 /8", nullptr, {}, {}},
      {"10.0.0.0/8 ", nullptr, {}, {}},
      {"10.0.0.0/8/8", nullptr, {}, {}},
      {"10.0.0/8", nullptr, {}, {}},
      {"[::1/128]", nullptr, {}, {}},
      {"example.net/24", nullptr, {}, {}},
      {"", nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    const std::optional<AddressRange> range = AddressRange::Parse(c.range);
    if (c.shown == nullptr) {
      EXPECT_FALSE(range.has_value()) << '"' << c.range << '"';
      continue;
    }
    ASSERT_TRUE(range.has_value()) << c.range;
    EXPECT_EQ(range->ToString(), c.shown) << c.range;
    for (const char* text : c.inside)
      EXPECT_TRUE(range->Contains(Ip(text))) << c.range << " " << text;
    for (const char* text : c.outside)
      EXPECT_FALSE(range->Contains(Ip(text))) << c.range << " " << text;
  }
}

TEST(AddressSetTest, Parsing) {
  const struct {
    const char* list;
    size_t ranges;    // when valid
    const char* bad;  // nullptr: valid
  } cases[] = {
      {"", 0, nullptr},
      {" \t ", 0, nullptr},
      {"10.0.0.0/8", 1, nullptr},
      {" 10.0.0.0/8 ,\t192.0.2.7, [::1] ", 3, nullptr},
      {"10.0.0.0/8,,192.0.2.7", 0, ""},
      {"10.0.0.0/8,", 0, ""},
      {",10.0.0.0/8", 0, ""},
      {"10.0.0.0/8, nope ,192.0.2.7", 0, "nope"},
      {"10.0.0.0/8 192.0.2.7", 0, "10.0.0.0/8 192.0.2.7"},
      {"192.0.2.7, 10.0.0.0/33", 0, "10.0.0.0/33"},
  };
  for (const auto& c : cases) {
    std::string bad = "untouched";
    const std::optional<AddressSet> set = AddressSet::Parse(c.list, &bad);
    if (c.bad == nullptr) {
      ASSERT_TRUE(set.has_value()) << '"' << c.list << "\": bad item " << bad;
      EXPECT_EQ(set->ranges().size(), c.ranges) << c.list;
      EXPECT_EQ(set->empty(), c.ranges == 0) << c.list;
    } else {
      EXPECT_FALSE(set.has_value()) << c.list;
      EXPECT_EQ(bad, c.bad) << c.list;
    }
  }
  EXPECT_FALSE(AddressSet::Parse("nope").has_value());  // without a place for the bad item
}

TEST(AddressSetTest, Contains) {
  const std::optional<AddressSet> set =
      AddressSet::Parse("10.0.0.0/8, 2001:db8::/32, 192.0.2.7, ::ffff:198.51.100.0/120");
  ASSERT_TRUE(set.has_value());
  for (const char* text : {"10.1.2.3", "::ffff:10.1.2.3", "2001:db8:1::5", "192.0.2.7",
                           "::ffff:192.0.2.7", "198.51.100.200", "::ffff:198.51.100.1"})
    EXPECT_TRUE(set->Contains(Ip(text))) << text;
  for (const char* text :
       {"11.0.0.0", "2001:db9::", "192.0.2.8", "::192.0.2.7", "198.51.101.0", "::1", "0.0.0.0"})
    EXPECT_FALSE(set->Contains(Ip(text))) << text;
  EXPECT_FALSE(AddressSet().Contains(Ip("10.0.0.1")));
}

}  // namespace
}  // namespace vireod
