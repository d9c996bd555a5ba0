#include "net/accept.h"

#include <errno.h>
#include <sys/socket.h>

#include <optional>

namespace vireod {

AcceptResult AcceptOne(const ListeningSocket& listening, DescriptorReserve& reserve,
                       ConnectionSlots& slots) {
  using Kind = AcceptResult::Kind;
  const int listening_fd = listening.socket.Get();
  // Not cleared: accept4 fills `length` bytes, and FromSockaddr reads no
  // further (this runs twice a connection, the second time to find none).
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  const int fd = accept4(listening_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR || errno == ECONNABORTED) return {Kind::kSkipped, {}};
    if (errno == EMFILE || errno == ENFILE)
      return {reserve.AcceptAndClose(listening_fd) ? Kind::kServerFull : Kind::kSkipped, {}};
    return {Kind::kNoneLeft, {}};  // EAGAIN: none left; anything else: the next wake-up
  }
  AcceptResult result{Kind::kAccepted, {UniqueFd(fd), {}}};
  ClientInfo& client = result.accepted.client;
  client.server_port = listening.binding.port;
  const std::optional<IpAddress> address =
      IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), length, &client.port);
  if (!address) return {Kind::kSkipped, {}};
  client.address = *address;
  if (!slots.TryTake()) {
    result.kind = Kind::kServerFull;
    result.accepted.socket.Reset();  // closed at once: no bytes sent
  }
  return result;
}

}  // namespace vireod
