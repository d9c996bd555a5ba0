#include "net/listening_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "common/errno_text.h"
#include "common/ip_address.h"
#include "net/bind_error.h"

namespace vireod {

UniqueFd BindSocket(const Binding& binding, const std::function<void()>& before_bind) {
  const std::optional<IpAddress> address =
      binding.ip.empty() ? IpAddress::V4(INADDR_ANY) : IpAddress::Parse(binding.ip);
  const int family = address && !address->is_v4() ? AF_INET6 : AF_INET;
  UniqueFd socket_fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd)
    throw BindError("cannot open a socket for " + BindingText(binding) + ": " + ErrnoText(errno));
  const int one = 1;
  setsockopt(socket_fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" is every IPv6 address only; IPv4 clients go to IPv4 bindings.
  if (family == AF_INET6) setsockopt(socket_fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (before_bind) before_bind();
  // A host name or a malformed address fails the bind: it must not silently
  // expose the service on every interface.
  if (!address)
    throw BindError("cannot bind " + BindingText(binding) + ": not an IPv4 or IPv6 address");
  sockaddr_storage socket_address{};
  const socklen_t length = address->ToSockaddr(binding.port, &socket_address);
  if (bind(socket_fd.Get(), reinterpret_cast<sockaddr*>(&socket_address), length) != 0)
    throw BindError("cannot bind " + BindingText(binding) + ": " + ErrnoText(errno));
  return socket_fd;
}

void Listen(const UniqueFd& socket_fd, const Binding& binding, int backlog) {
  if (listen(socket_fd.Get(), backlog) != 0)
    throw BindError("cannot listen on " + BindingText(binding) + ": " + ErrnoText(errno));
}

}  // namespace vireod
