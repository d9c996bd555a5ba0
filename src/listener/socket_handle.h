#pragma once

#include <cstdint>
#include <string>

namespace vireod {

// One entry of the listener's binding list: an IPv4 address in dotted-quad
// form (empty: every local address) and a port.
struct TIdSocketHandle {
  std::string IP;
  uint16_t Port = 43;

  bool operator==(const TIdSocketHandle&) const = default;
};

}  // namespace vireod
