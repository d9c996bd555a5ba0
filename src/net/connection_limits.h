// What every listener bounds for its connections, as the settings give it:
// how many at once, how long without progress and for a whole request, and
// which peers are trusted proxies (their PROXY header names the client;
// they are never limited under their own address). The per-address cap and
// the rate limit are the ClientTable's, shared by the listeners.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/ip_address.h"

namespace vireod {

struct ConnectionLimits {
  size_t max_connections = 0;               // 0: as many as descriptors allow
  std::chrono::seconds timeout{0};          // no progress for this long; zero: no limit
  std::chrono::seconds request_timeout{0};  // a whole request; zero: no limit
  bool proxy_protocol = false;              // trusted peers start with a PROXY header
  AddressSet trusted_proxies;
};

}  // namespace vireod
