// The MySQLDB setting: the database servers in order of preference, each a
// host with an optional port.
//
//  - items are separated by commas; blanks and control characters around an
//    item are ignored;
//  - "host" or "host:port"; an IPv6 address in brackets, "[2001:db8::5]" or
//    "[2001:db8::5]:3307"; a bare IPv6 address ("::1", two colons or more)
//    never has a port;
//  - a port is 1 to 65535 in decimal; without one the client library's
//    default applies (and "localhost" means the server's Unix socket);
//  - a value without commas is one host, as written; the empty value is the
//    client library's default host.
//
// An item that breaks these rules (an empty item in a list, a port that is
// no number from 1 to 65535, an unclosed '[', text after ']' other than
// ":port", nothing before ":port") is left out with a problem that says
// why; the others stay, in their order.
//
// Pure functions; DatabaseHost is a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireod {

struct DatabaseHost {
  std::string host;   // as the client library takes it: IPv6 without brackets
  uint16_t port = 0;  // 0: the client library's default (and for localhost, its socket)
  std::string text;   // the item as written, for warnings and metric labels

  bool operator==(const DatabaseHost&) const = default;
};

// `host` at the client library's default port, written as `host`.
DatabaseHost DefaultPortHost(std::string host);

// The hosts of `value`, in its order; one message per item left out goes to
// *problems (when not null). Empty only when every item was left out.
std::vector<DatabaseHost> ParseDatabaseHosts(std::string_view value,
                                             std::vector<std::string>* problems);

}  // namespace vireod
