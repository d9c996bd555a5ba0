// What the listener says: the texts that end a connection (the service logs
// them, so they are part of its observable behaviour), its one reply of its
// own, and the error of a failed bind.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vireod {

inline constexpr std::string_view kConnectionClosed = "Connection Closed Gracefully.";
inline constexpr std::string_view kMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr std::string_view kReadTimedOut = "Read timed out.";
inline constexpr std::string_view kWriteTimedOut = "Write timed out.";
inline constexpr std::string_view kProxyHeaderMissing = "PROXY protocol header missing.";
inline constexpr std::string_view kProxyHeaderMalformed = "Malformed PROXY protocol header.";
inline constexpr std::string_view kProxyHeaderUntrusted =
    "PROXY protocol header from an untrusted peer.";

// The reply to a query over the rate limit: like NOT FOUND, no line end.
inline constexpr std::string_view kRateLimitExceeded = "RATE LIMIT EXCEEDED";

// A failed socket call: "Socket Error # <errno>" CR LF "<description>".
std::string SocketErrorText(int error);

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
