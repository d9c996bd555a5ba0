// What the WHOIS listener says: the texts that end a connection (the service
// logs them, so they are part of its observable behaviour).
#pragma once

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

// A failed socket call: "Socket Error # <errno>" CR LF "<description>".
std::string SocketErrorText(int error);

}  // namespace vireod
