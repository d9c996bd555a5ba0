// Who is on the other end of a connection.
#pragma once

#include <cstdint>

#include "common/ip_address.h"

namespace vireod {

struct ClientInfo {
  IpAddress address;         // the client's address
  uint16_t port = 0;         // the client's port
  uint16_t server_port = 0;  // the port the client connected to
};

}  // namespace vireod
