/*
 * Checks ParseProxyHeader, which reads a PROXY protocol header of version 1 (a text line) or 2
 * (binary) from the start of a connection's data. It answers kDone with the header's length,
 * kNeedMore while the bytes so far could still become a valid header, or kMalformed once they
 * cannot. One list of valid headers serves two tests: whole with other data behind, then cut at
 * each shorter length. A second list holds bad input, cut at the very byte that settles it.
 */
#include "net/proxy_protocol.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

using Result = ProxyParseResult;
using namespace std::string_literals;

// The s suffix keeps all 12 bytes: as a plain C string the signature would end at its NUL, after
// 4.
const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

// What one call of the parser gave. After kDone, length is where the client's own data begins.
struct Parsed {
  Result result;
  ProxyHeader header;
  size_t length = 0;
};

// Each call starts with a fresh header and reads the data from its first byte, so no case depends
// on an earlier one.
Parsed Parse(std::string_view data) {
  Parsed parsed;
  parsed.result = ParseProxyHeader(data, &parsed.header, &parsed.length);
  return parsed;
}

// High byte first: 300 becomes 0x01 0x2C. The value must fit 16 bits, as higher bits are dropped.
std::string Big16(size_t value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// A version 2 header: version/command byte, family/transport byte and the
// block after the fixed part, its length written from its size.
std::string V2(uint8_t version_command, uint8_t family, const std::string& block) {
  return kSignature + static_cast<char>(version_command) + static_cast<char>(family) +
         Big16(block.size()) + block;
}

// The length counts the value alone, not the three bytes of type and length: "whois.example" is
// written with length 13 and takes 16 bytes.
std::string Tlv(uint8_t type, const std::string& value) {
  return static_cast<char>(type) + Big16(value.size()) + value;
}

// 192.0.2.7:56324 -> 198.51.100.1:43.
const std::string kV4Block = "\xC0\x00\x02\x07\xC6\x33\x64\x01\xDC\x04\x00\x2B"s;
// [2001:db8::5]:65535 -> [2001:db8::43]:0.
const std::string kV6Block =
    "\x20\x01\x0D\xB8\0\0\0\0\0\0\0\0\0\0\0\x05"
    "\x20\x01\x0D\xB8\0\0\0\0\0\0\0\0\0\0\0\x43"
    "\xFF\xFF\x00\x00"s;

struct Valid {
  const char* name;
  std::string header;
  // True for a header that is complete but gives no TCP addresses to use: UNKNOWN, LOCAL, and
  // PROXY with an unspecified or UNIX family or transport.
  bool local;
  const char* source;  // with port; ignored when local
  const char* destination;
};

std::vector<Valid> ValidHeaders() {
  // 107 bytes: 11 up to the first address, 45 and 36 for the addresses, 2 spaces, 10 digits and a
  // space for the ports, CR LF. The closing "::" stands for one zero group.
  const std::string v6_107 =
      "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 "
      "1111:2222:3333:4444:5555:6666:7777:: 65535 65535\r\n";
  // Several rows sit right at a limit. The UNKNOWN line has 14 + 91 + 2 = 107 bytes. The largest
  // TCP6 block is 36 bytes of addresses, 3 of TLV header and the value, hence the 39 taken off
  // kMaxProxyV2Length.
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 43\r\n", false, "192.0.2.7:56324",
       "198.51.100.1:43"},
      {"v1 TCP4 widest", "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", false,
       "255.255.255.255:65535", "255.255.255.255:65535"},
      {"v1 TCP4 zeros", "PROXY TCP4 0.0.0.0 10.0.0.1 0 0\r\n", false, "0.0.0.0:0", "10.0.0.1:0"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::5 2001:DB8:0:0:0:0:0:43 65535 43\r\n", false,
       "[2001:db8::5]:65535", "[2001:db8::43]:43"},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.7 :: 1 2\r\n", false, "[::ffff:192.0.2.7]:1",
       "[::]:2"},
      {"v1 TCP6 107 bytes", v6_107, false, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
       "[1111:2222:3333:4444:5555:6666:7777:0]:65535"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", true, nullptr, nullptr},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::2 1 2\r\n", true, nullptr, nullptr},
      {"v1 UNKNOWN, rest ignored", "PROXY UNKNOWN \x01 anything\t\xFF\r\n", true, nullptr, nullptr},
      {"v1 UNKNOWN 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", true, nullptr,
       nullptr},
      {"v2 TCP4", V2(0x21, 0x11, kV4Block), false, "192.0.2.7:56324", "198.51.100.1:43"},
      {"v2 TCP6", V2(0x21, 0x21, kV6Block), false, "[2001:db8::5]:65535", "[2001:db8::43]:0"},
      {"v2 TCP4 TLVs",
       V2(0x21, 0x11,
          kV4Block + Tlv(0x04, "") + Tlv(0x02, "whois.example") +
              Tlv(0xE0, std::string(300, '\xFF'))),
       false, "192.0.2.7:56324", "198.51.100.1:43"},
      {"v2 TCP6 largest",
       V2(0x21, 0x21, kV6Block + Tlv(0x04, std::string(kMaxProxyV2Length - 39, 'n'))), false,
       "[2001:db8::5]:65535", "[2001:db8::43]:0"},
      {"v2 LOCAL", V2(0x20, 0x00, ""), true, nullptr, nullptr},
      {"v2 LOCAL skips addresses", V2(0x20, 0x11, kV4Block), true, nullptr, nullptr},
      {"v2 LOCAL ignores the family", V2(0x20, 0x12, "xyz"), true, nullptr, nullptr},
      {"v2 LOCAL largest", V2(0x20, 0xFF, std::string(kMaxProxyV2Length, '\0')), true, nullptr,
       nullptr},
      {"v2 PROXY UNSPEC", V2(0x21, 0x00, "\x01\x02"), true, nullptr, nullptr},
      {"v2 PROXY INET, UNSPEC transport", V2(0x21, 0x10, ""), true, nullptr, nullptr},
      {"v2 PROXY UNIX stream", V2(0x21, 0x31, std::string(216, '/')), true, nullptr, nullptr},
      {"v2 PROXY UNIX datagram", V2(0x21, 0x32, std::string(220, '/')), true, nullptr, nullptr},
  };
}

TEST(ProxyProtocolTest, ValidHeaders) {
  for (const Valid& v : ValidHeaders()) {
    // What follows the header is the client's and must not count.
    for (const std::string& after : {""s, "example.net\r\n"s, "\r\n"s, v.header}) {
      // With v.header as the tail a second whole header follows; only the first may be counted in
      // length.
      const Parsed p = Parse(v.header + after);
      ASSERT_EQ(p.result, Result::kDone) << v.name;
      EXPECT_EQ(p.length, v.header.size()) << v.name;
      EXPECT_EQ(p.header.local, v.local) << v.name;
      // Local rows have null texts, so the comparisons below must not be reached.
      if (v.local) continue;
      EXPECT_EQ(p.header.source.WithPort(p.header.source_port), v.source) << v.name;
      EXPECT_EQ(p.header.destination.WithPort(p.header.destination_port), v.destination) << v.name;
    }
  }
  // Ties the rows to the constant: if kMaxProxyV1Length changes, they no longer test the longest
  // line and this fails.
  for (const Valid& v : ValidHeaders())
    if (std::string_view(v.name).ends_with("107 bytes")) {
      EXPECT_EQ(v.header.size(), kMaxProxyV1Length) << v.name;
    }
}

// Data may arrive in pieces of whatever size, so no cut may be taken for an error: not the empty
// input, nor a line that ends in CR with its LF still to come.
TEST(ProxyProtocolTest, EveryProperPrefixNeedsMore) {
  for (const Valid& v : ValidHeaders())
    for (size_t n = 0; n < v.header.size(); ++n)
      ASSERT_EQ(Parse(std::string_view(v.header).substr(0, n)).result, Result::kNeedMore)
          << v.name << ", first " << n << " bytes";
}

// Each input is the shortest prefix at which the header is known to be bad:
// it is kMalformed, and one byte less is still kNeedMore.
TEST(ProxyProtocolTest, MalformedAsSoonAsKnown) {
  // Both addresses are valid, but the line is 116 bytes long. It is refused at byte 102, where the
  // second address is complete: the shortest rest, " 0 0" and CR LF, would make 108. At 101 bytes
  // a line of 107 was still possible.
  const std::string v6_116 =
      "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 "
      "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 65535 65535\r\n";
  const struct {
    const char* name;
    // The same reckoning ends an UNKNOWN line at 14 + 92 = 106 bytes, as CR LF would make 108. In
    // version 2 the block length alone can settle it: 12 + 2 leaves two bytes, too few for a TLV
    // header. In the row of 12 + 3 + 4 the TLV claims 5 bytes where 4 are left, which shows once
    // its length is read, before any of its value.
    std::string data;
  } cases[] = {
      {"neither version", "G"},
      {"lower case", "p"},
      {"not PROXY", "PROXX"},
      {"two spaces", "PROXY  "},
      {"lower-case family", "PROXY t"},
      {"TCP5", "PROXY TCP5"},
      {"UDP4", "PROXY UD"},
      {"UNKNOWN glued", "PROXY UNKNOWNX"},
      {"TCP4 without addresses", "PROXY TCP4\r"},
      {"TCP4 then LF", "PROXY TCP4\n"},
      {"leading zero", "PROXY TCP4 01"},
      {"octet over 255", "PROXY TCP4 256"},
      {"five numbers", "PROXY TCP4 1.2.3.4."},
      {"short IPv4", "PROXY TCP4 1.2.3 "},
      {"IPv6 in TCP4", "PROXY TCP4 :"},
      {"IPv4 in TCP6", "PROXY TCP6 1."},
      {"brackets", "PROXY TCP6 ["},
      {"zone", "PROXY TCP6 fe80::1%"},
      {"second ::", "PROXY TCP6 1::2::"},
      {"five hex digits", "PROXY TCP6 12345"},
      {"nine groups", "PROXY TCP6 1:2:3:4:5:6:7:8:"},
      {"short IPv6", "PROXY TCP6 1:2:3:4:5:6:7 "},
      {"two spaces after address", "PROXY TCP4 1.2.3.4  "},
      {"tab", "PROXY TCP4 1.2.3.4\t"},
      {"mixed families", "PROXY TCP4 1.2.3.4 :"},
      {"plus sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +"},
      {"port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01"},
      {"port 65536", "PROXY TCP4 1.2.3.4 5.6.7.8 65536"},
      {"missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r"},
      {"third port", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 "},
      {"bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
      {"CR CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\r"},
      {"UNKNOWN bare LF", "PROXY UNKNOWN\n"},
      {"UNKNOWN bare LF later", "PROXY UNKNOWN x\n"},
      {"UNKNOWN lone CR", "PROXY UNKNOWN\rx"},
      {"UNKNOWN line of 108", "PROXY UNKNOWN " + std::string(92, 'x')},
      {"TCP6 line of 116", v6_116.substr(0, 102)},
      {"v2 signature", "\r\n\r\n\0\r\nQUIX"s},
      {"v2 version 1", kSignature + "\x11"},
      {"v2 version 3", kSignature + "\x31"},
      {"v2 command 2", kSignature + "\x22"},
      {"v2 command 15", kSignature + "\x2F"},
      {"v2 UDP over IPv4", kSignature + "\x21\x12"},
      {"v2 UDP over IPv6", kSignature + "\x21\x22"},
      {"v2 family 4", kSignature + "\x21\x41"},
      {"v2 transport 3", kSignature + "\x21\x13"},
      {"v2 short IPv4 block", kSignature + "\x21\x11" + Big16(11)},
      {"v2 short IPv6 block", kSignature + "\x21\x21" + Big16(35)},
      {"v2 short UNIX block", kSignature + "\x21\x31" + Big16(215)},
      {"v2 too long", kSignature + "\x21\x11" + Big16(kMaxProxyV2Length + 1)},
      {"v2 LOCAL too long", kSignature + "\x20\x00"s + Big16(0xFFFF)},
      {"v2 TLV past the end",
       kSignature + "\x21\x11" + Big16(12 + 3 + 4) + kV4Block + "\x04" + Big16(5)},
      {"v2 two stray bytes", kSignature + "\x21\x11" + Big16(12 + 2)},
      {"v2 stray bytes after a TLV",
       kSignature + "\x21\x21" + Big16(36 + 3 + 1 + 1) + kV6Block + "\x04" + Big16(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.data).result, Result::kMalformed) << c.name;
    EXPECT_EQ(Parse(std::string_view(c.data).substr(0, c.data.size() - 1)).result,
              Result::kNeedMore)
        << c.name;
    // The verdict is final: neither a line end nor more data turns bad input into a header or a
    // wait.
    EXPECT_EQ(Parse(c.data + "\r\n" + std::string(200, '\0')).result, Result::kMalformed) << c.name;
  }
  // A complete line with its CR LF in place is still refused for its length.
  EXPECT_EQ(Parse(v6_116).result, Result::kMalformed);
}

}  // namespace
}  // namespace vireod
