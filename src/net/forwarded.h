// The client that a trusted HTTP proxy names in a request: the rightmost
// "for=" of the Forwarded header (RFC 7239), or the rightmost entry of
// X-Forwarded-For. Only the rightmost element counts: it is the one the
// trusted proxy added; anything to its left came from the client and may
// say anything. Pure functions; thread safe.
#pragma once

#include <optional>
#include <string_view>

#include "common/ip_address.h"

namespace vireod {

// `value`: every Forwarded header of the request, joined in order by ", ".
// The address of the last element's "for" parameter (a token or a quoted
// string: "192.0.2.7", "192.0.2.7:4711", "[2001:db8::1]", "[2001:db8::1]:4711");
// nullopt when that element has none, or names no address ("unknown", an
// obfuscated "_identifier"), or is malformed.
std::optional<IpAddress> ForwardedFor(std::string_view value);

// `value`: every X-Forwarded-For header, joined in order by ", ". The last
// entry as an address (IPv4 or IPv6, optionally in brackets, optionally
// with a port); nullopt when it is none.
std::optional<IpAddress> XForwardedFor(std::string_view value);

}  // namespace vireod
