// The client that a trusted HTTP proxy names in a request: the rightmost
// "for=" of the Forwarded header (RFC 7239), or the rightmost entry of
// X-Forwarded-For. Only the rightmost element counts: it is the one the
// trusted proxy added; anything to its left came from the client and may
// say anything. Only one of the two headers names the client, the one the
// proxy adds: the other may come from the client with any address in it.
// Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ip_address.h"

namespace vireod {

// `value`: every Forwarded header of the request, joined in order by ", ".
// The address of the last element's "for" parameter (a token or a quoted
// string: "192.0.2.7", "192.0.2.7:4711", "[2001:db8::1]", "[2001:db8::1]:4711");
// nullopt when that element has none, or names no address ("unknown", an
// obfuscated "_identifier"), or is malformed. The port, when the address
// comes with one (0-65535), goes to *port (when given); nullopt otherwise.
std::optional<IpAddress> ForwardedFor(std::string_view value,
                                      std::optional<uint16_t>* port = nullptr);

// `value`: every X-Forwarded-For header, joined in order by ", ". The last
// entry as an address (IPv4 or IPv6, optionally in brackets, optionally
// with a port, which goes to *port as ForwardedFor's); nullopt when it is none.
std::optional<IpAddress> XForwardedFor(std::string_view value,
                                       std::optional<uint16_t>* port = nullptr);

// The header the trusted proxies add (RdapClientHeader).
enum class ClientHeader { kXForwardedFor, kForwarded };

// "X-Forwarded-For", "Forwarded".
std::string_view HeaderName(ClientHeader header);
inline ClientHeader OtherHeader(ClientHeader header) {
  return header == ClientHeader::kForwarded ? ClientHeader::kXForwardedFor
                                            : ClientHeader::kForwarded;
}

// Who a request from a trusted proxy is from.
struct ForwardedClient {
  enum class Source {
    kProxy,        // neither header: the proxy's own request (a health check)
    kNamed,        // `address`, as the chosen header names it
    kUnnamed,      // the chosen header names no address ("unknown", "_hidden", malformed)
    kOtherHeader,  // only the other header: nobody the proxy vouches for
  };
  Source source = Source::kProxy;
  IpAddress address;             // kNamed only
  std::optional<uint16_t> port;  // kNamed: the port the header gives with the address, if any
};

// `forwarded` and `x_forwarded_for`: every header of that name, joined as
// the parsers above take them; nullopt when the request has none.
ForwardedClient NameClient(ClientHeader chosen, std::optional<std::string_view> forwarded,
                           std::optional<std::string_view> x_forwarded_for);

}  // namespace vireod
