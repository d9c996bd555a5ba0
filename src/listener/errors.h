// The errors that end a connection or an activation. Their texts are what
// the service logs, so they are part of its observable behaviour.
#pragma once

#include <stdexcept>
#include <string>

namespace vireod {

class EIdException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection is closed (by the client, by the server after its reply,
// or by the listener's deactivation).
class EIdConnClosedGracefully : public EIdException {
 public:
  EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

class EIdReadLnMaxLineLengthExceeded : public EIdException {
 public:
  EIdReadLnMaxLineLengthExceeded() : EIdException("Max line length exceeded.") {}
};

// A failed socket call: "Socket Error # <errno>" CR LF "<description>".
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(int error);
  int LastError() const { return last_error_; }

 private:
  int last_error_;
};

// Any failure to bind a listening socket, whatever its cause.
class EIdCouldNotBindSocket : public EIdException {
 public:
  EIdCouldNotBindSocket() : EIdException("Could not bind socket. Address and port are already in use.") {}
};

}  // namespace vireod
