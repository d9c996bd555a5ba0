// Opening the listening sockets of the WHOIS, RDAP and metrics listeners.
#pragma once

#include <functional>

#include "common/binding.h"
#include "common/unique_fd.h"
#include "net/bind_error.h"

namespace vireod {

// A bound, listening socket and the binding it was made for.
struct ListeningSocket {
  Binding binding;
  UniqueFd socket;
};

// A non-blocking TCP socket bound to `binding` (IPv4, or IPv6 only with
// IPV6_V6ONLY; an empty address is every IPv4 address), with SO_REUSEADDR.
// `before_bind` runs between creating and binding it. Throws BindError.
UniqueFd BindSocket(const Binding& binding, const std::function<void()>& before_bind = {});

// Puts a bound socket into the listening state. Throws BindError.
void Listen(const UniqueFd& socket, const Binding& binding, int backlog);

}  // namespace vireod
