// One address a listener binds: the address as configured (an IPv4 dotted
// quad or an IPv6 literal; empty for every local IPv4 address) and a port.
#pragma once

#include <cstdint>
#include <string>

namespace vireod {

struct Binding {
  std::string ip;
  uint16_t port = 0;

  bool operator==(const Binding&) const = default;
};

// The text of a binding as the log shows it with its port: "10.0.0.1:43",
// "[2001:db8::5]:43" (an IPv6 address in brackets), ":43" for an empty one.
std::string BindingText(const Binding& binding);

}  // namespace vireod
