// The errors that end a connection or an activation. Their texts are what
// the service logs, so they are part of its observable behaviour.
#pragma once

#include <stdexcept>
#include <string>

namespace vireod {

class ListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection is closed (by the client, by the server after its reply,
// or by the listener's deactivation).
class ConnectionClosed : public ListenerError {
 public:
  ConnectionClosed() : ListenerError("Connection Closed Gracefully.") {}
};

class MaxLineLengthExceeded : public ListenerError {
 public:
  MaxLineLengthExceeded() : ListenerError("Max line length exceeded.") {}
};

// A failed socket call: "Socket Error # <errno>" CR LF "<description>".
class SocketError : public ListenerError {
 public:
  explicit SocketError(int error);
};

// Any failure to bind a listening socket, whatever its cause.
class BindError : public ListenerError {
 public:
  BindError() : ListenerError("Could not bind socket. Address and port are already in use.") {}
};

}  // namespace vireod
