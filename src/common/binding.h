// One address the WHOIS listener binds: the address as configured (an IPv4
// dotted quad; empty for every local address) and a port.
#pragma once

#include <cstdint>
#include <string>

namespace vireod {

struct Binding {
  std::string ip;
  uint16_t port = 0;

  bool operator==(const Binding&) const = default;
};

}  // namespace vireod
