// The PROXY protocol header a relaying proxy (HAProxy and others) puts in
// front of a connection to pass on the client's addresses: version 1 (one
// text line) and version 2 (binary). Pure logic over the bytes received so
// far, so the connection can call it after every read. No shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/ip_address.h"

namespace vireod {

struct ProxyHeader {
  // LOCAL (version 2), "PROXY UNKNOWN" (version 1), or an address family or
  // transport the header does not give addresses for: the connection's own
  // addresses stand, and the ones below are left at their defaults.
  bool local = false;
  IpAddress source;
  uint16_t source_port = 0;
  IpAddress destination;
  uint16_t destination_port = 0;
};

// A version 1 line is at most 107 bytes, its CRLF included.
inline constexpr size_t kMaxProxyV1Length = 107;
// The largest length field (the bytes after the fixed 16) a version 2 header
// may carry. Its only purpose is to bound what a connection buffers before
// its request. 2048 holds the largest address block (AF_UNIX, 216 bytes) and
// every registered TLV at its largest sensible size together (ALPN, authority
// and network namespace names of up to 255 bytes each, a 128-byte unique ID,
// the SSL TLV with version, CN, cipher and algorithm names, CRC32C, cloud
// providers' IDs: about 1,400 bytes in all), with room to spare.
inline constexpr size_t kMaxProxyV2Length = 2048;

enum class ProxyParseResult { kNeedMore, kDone, kMalformed };

// Parses the header at the start of `data`.
//  kDone: *header is filled and *length is the number of bytes the header
//    takes; the bytes after it belong to the client's request.
//  kNeedMore: `data` is a proper prefix of a header that can still become
//    valid; read more and call again with everything received so far.
//  kMalformed: no valid header starts with `data`, decided as early as the
//    bytes allow: drop the connection.
// Version 1 is taken strictly: single spaces, "TCP4" or "TCP6" with two
// addresses of that family (IPv4 without leading zeros, IPv6 as inet_pton
// reads it, no brackets) and two decimal ports 0-65535 without leading zeros,
// or "UNKNOWN" with anything but CR and LF up to the CRLF. Version 2 takes
// the commands LOCAL and PROXY; PROXY with TCP over IPv4 or IPv6 gives the
// addresses, with the unspecified family or transport or AF_UNIX it is local,
// with UDP it is malformed. A LOCAL header's address block is skipped unread,
// as the protocol asks; after a PROXY header's IPv4 or IPv6 addresses, the
// rest of its length must be whole TLVs (type, 16-bit length, value), which
// are skipped.
ProxyParseResult ParseProxyHeader(std::string_view data, ProxyHeader* header, size_t* length);

}  // namespace vireod
