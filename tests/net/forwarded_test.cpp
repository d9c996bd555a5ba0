#include "net/forwarded.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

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

}  // namespace
}  // namespace vireod
