// The error of a listening socket that cannot be bound or put to listen.
#pragma once

#include <stdexcept>
#include <string>

namespace vireod {

// Any failure to bind or listen on a listening socket, whatever its cause.
// The message is the same for all; Reason() says what really happened
// ("cannot bind 127.0.0.1:43: Permission denied").
class BindError : public std::runtime_error {
 public:
  explicit BindError(std::string reason)
      : std::runtime_error("Could not bind socket. Address and port are already in use."),
        reason_(std::move(reason)) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace vireod
