// ListenerHandler: what the WHOIS listener asks of its owner. The listener
// knows nothing of lookups, logs or settings; it calls these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/binding.h"

namespace vireod {

// Who is on the other end of a connection.
struct ClientInfo {
  std::string address;       // the client's address, as text
  uint16_t port = 0;         // the client's port
  uint16_t server_port = 0;  // the port the client connected to
};

class ListenerHandler {
 public:
  virtual ~ListenerHandler() = default;

  // On the activating thread: before each entry is bound, and once after
  // all are bound (before any socket listens).
  virtual void BeforeBind(const Binding& binding) = 0;
  virtual void AfterBind() = 0;

  // The rest on connection threads, several at once.
  // A connection begins, before its request is read.
  virtual void Connected(const ClientInfo& client) = 0;
  // The reply to one request line (without its LF and one CR before it),
  // sent unchanged. May throw: the connection then ends with the error.
  virtual std::string Lookup(std::string_view line) = 0;
  // A connection ends, with the text of what ended it ("Connection Closed
  // Gracefully." for a normal end). The last call for a connection.
  virtual void Ended(const ClientInfo& client, std::string_view reason) = 0;
};

}  // namespace vireod
