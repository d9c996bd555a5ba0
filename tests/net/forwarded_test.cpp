/*
 * Checks how the client's address, and its port when one is given, is read from a Forwarded or
 * X-Forwarded-For value. Tables of header values run through ForwardedFor and XForwardedFor, which
 * return an empty optional when the rightmost element gives no usable address. NameClient sits
 * above them: it takes both headers and the choice of one, and its source tells whether that one
 * named the client and, if not, why.
 */
#include "net/forwarded.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

// A missing address becomes "none", so that a table row can state a failure as plain text.
std::string Text(const std::optional<IpAddress>& address) {
  return address ? address->ToString() : "none";
}

TEST(ForwardedTest, TheRightmostForOfForwarded) {
  const struct {
    std::string_view value, client;
  } cases[] = {
      {"for=192.0.2.60", "192.0.2.60"},
      {"for=192.0.2.60;proto=http;by=203.0.113.43", "192.0.2.60"},
      {"proto=https; For=\"192.0.2.60:4711\"", "192.0.2.60"},
      {"for=\"[2001:db8:cafe::17]:4711\"", "2001:db8:cafe::17"},
      {"for=\"[2001:db8:cafe::17]\"", "2001:db8:cafe::17"},
      // The proxy appended the last element; what came before is the client's word.
      {"for=10.0.0.1, for=192.0.2.9", "192.0.2.9"},
      {"for=\"a,b\";by=x, for=192.0.2.9", "192.0.2.9"},
      {"for=192.0.2.9, for=unknown", "none"},
      {"for=192.0.2.9, for=_hidden", "none"},
      {"for=192.0.2.9, by=192.0.2.1", "none"},
      {"for=2001:db8::1", "2001:db8::1"},  // unquoted, though RFC 7239 wants quotes: unambiguous
      {"for=\"[192.0.2.1]\"", "none"},
      {"for=\"[2001:db8::1]:x\"", "none"},
      {"for=\"192.0.2.9", "none"},  // unterminated
      {"for=", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ForwardedFor(c.value)), c.client) << c.value;
}

// A trailing comma leaves an empty last entry, which gives none rather than the entry before it.
// An IPv6 address needs brackets to carry a port, since its own groups are split by colons too.
TEST(ForwardedTest, TheRightmostEntryOfXForwardedFor) {
  const struct {
    std::string_view value, client;
  } cases[] = {
      {"192.0.2.60", "192.0.2.60"},
      {"10.0.0.1, 192.0.2.60", "192.0.2.60"},
      {"10.0.0.1,192.0.2.60 ", "192.0.2.60"},
      {"192.0.2.60:4711", "192.0.2.60"},
      {"2001:db8::17", "2001:db8::17"},
      {"[2001:db8::17]:4711", "2001:db8::17"},
      {"192.0.2.60, unknown", "none"},
      {"192.0.2.60, ", "none"},
      {"example.com", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(XForwardedFor(c.value)), c.client) << c.value;
}

// The port comes with the address when the header gives one (for the
// access log); a number past 65535 is no port, though the address stands.
TEST(ForwardedTest, ThePortWhenTheAddressHasOne) {
  const struct {
    bool forwarded;
    std::string_view value;
    // Port 0 is a port that was given; nullopt means that the header gave none that fits 16 bits.
    std::optional<uint16_t> port;
  } cases[] = {
      {true, "for=\"192.0.2.60:4711\"", 4711},
      {true, "for=\"[2001:db8:cafe::17]:0\"", 0},
      {true, "for=192.0.2.60", std::nullopt},
      {true, "for=\"[2001:db8:cafe::17]\"", std::nullopt},
      {true, "for=\"192.0.2.60:65536\"", std::nullopt},
      {false, "10.0.0.1:99, 192.0.2.60:65535", 65535},
      {false, "[2001:db8::17]:4711", 4711},
      {false, "192.0.2.60:4711, 192.0.2.61", std::nullopt},
      {false, "2001:db8::17", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts at 1, which no row expects, so a row with nullopt passes only if the call clears the
    // old value.
    std::optional<uint16_t> port = 1;
    const std::optional<IpAddress> address =
        c.forwarded ? ForwardedFor(c.value, &port) : XForwardedFor(c.value, &port);
    EXPECT_TRUE(address) << c.value;
    EXPECT_EQ(port, c.port) << c.value;
  }
  const ForwardedClient named =
      NameClient(ClientHeader::kForwarded, "for=\"192.0.2.60:4711\"", std::nullopt);
  EXPECT_EQ(named.source, ForwardedClient::Source::kNamed);
  EXPECT_EQ(named.port, 4711);
}

// Only the chosen header names the client; the other one is never read.
TEST(ForwardedTest, OneHeaderNamesTheClient) {
  using Source = ForwardedClient::Source;
  constexpr auto kXff = ClientHeader::kXForwardedFor;
  constexpr auto kFwd = ClientHeader::kForwarded;
  const std::optional<std::string_view> none;
  const struct {
    ClientHeader chosen;
    // nullopt is a header that was not sent, "" one that was sent empty. The two differ: an empty
    // Forwarded still yields kOtherHeader when X-Forwarded-For was chosen and is absent, where two
    // absent headers yield kProxy.
    std::optional<std::string_view> forwarded, x_forwarded_for;
    Source source;
    std::string_view client;
  } cases[] = {
      {kXff, none, none, Source::kProxy, "none"},
      {kFwd, none, none, Source::kProxy, "none"},
      {kXff, none, "10.0.0.1, 192.0.2.9", Source::kNamed, "192.0.2.9"},
      {kXff, "for=192.0.2.1", "192.0.2.9", Source::kNamed, "192.0.2.9"},
      {kXff, "for=_hidden", "192.0.2.9", Source::kNamed, "192.0.2.9"},
      {kXff, "for=192.0.2.1", none, Source::kOtherHeader, "none"},
      {kXff, "", none, Source::kOtherHeader, "none"},
      {kXff, "for=192.0.2.1", "unknown", Source::kUnnamed, "none"},
      {kFwd, "for=192.0.2.1, for=\"[2001:db8::11]:4711\"", "192.0.2.9", Source::kNamed,
       "2001:db8::11"},
      {kFwd, "for=192.0.2.1", "", Source::kNamed, "192.0.2.1"},
      {kFwd, none, "192.0.2.9", Source::kOtherHeader, "none"},
      {kFwd, "for=unknown", "192.0.2.9", Source::kUnnamed, "none"},
  };
  for (const auto& c : cases) {
    const ForwardedClient client = NameClient(c.chosen, c.forwarded, c.x_forwarded_for);
    const std::string label = std::string(HeaderName(c.chosen)) + " of " +
                              std::string(c.forwarded.value_or("-")) + " / " +
                              std::string(c.x_forwarded_for.value_or("-"));
    EXPECT_EQ(client.source, c.source) << label;
    // The address is read only under kNamed; for the other sources the row has to say "none".
    EXPECT_EQ(client.source == Source::kNamed ? client.address.ToString() : "none", c.client)
        << label;
  }
}

}  // namespace
}  // namespace vireod
