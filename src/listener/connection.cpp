#include "listener/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener/errors.h"

namespace vireod {
namespace {

// The most one socket read takes in. Reads go straight into the heap buffer:
// a 32 KiB array on the stack would have every connection thread touch a
// stack page that thread exit then has to hand back to the kernel.
constexpr size_t kReceiveChunk = 32768;

}  // namespace

TIdContext::~TIdContext() { close(fd_); }

std::string TIdContext::LocalIP() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) ? text : "";
}

bool TIdContext::ReadLn(std::string* line) {
  for (;;) {
    switch (buffer_.Extract(line)) {
      case TRequestLineBuffer::Result::kLine:
        return true;
      case TRequestLineBuffer::Result::kTooLong:
        throw EIdReadLnMaxLineLengthExceeded();
      case TRequestLineBuffer::Result::kNeedMore:
        break;
    }
    if (closed_) return false;
    const ssize_t n = recv(fd_, buffer_.Reserve(kReceiveChunk), kReceiveChunk, 0);
    if (n > 0) {
      buffer_.Commit(static_cast<size_t>(n));
    } else if (n == 0) {
      closed_ = true;
      shutdown(fd_, SHUT_RDWR);
    } else if (errno != EINTR) {
      throw EIdSocketError(errno);
    }
  }
}

void TIdContext::Write(std::string_view data) {
  if (data.empty()) return;
  if (closed_) throw EIdConnClosedGracefully();
  while (!data.empty()) {
    // MSG_MORE: the close follows at once, so the reply's last segment and
    // the FIN can leave as one packet.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      throw EIdSocketError(errno);
    }
  }
}

void TIdContext::Disconnect() {
  if (closed_) return;
  // Bytes the client sent after its line are taken in first: unread data
  // would turn the close into a reset that could destroy the reply in flight.
  const ssize_t n = recv(fd_, buffer_.Reserve(kReceiveChunk), kReceiveChunk, MSG_DONTWAIT);
  if (n > 0) buffer_.Commit(static_cast<size_t>(n));
  shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

}  // namespace vireod
