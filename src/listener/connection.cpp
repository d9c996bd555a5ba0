#include "listener/connection.h"

#include <errno.h>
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

bool Connection::ReadLine(std::string* line) {
  for (;;) {
    switch (buffer_.Extract(line)) {
      case RequestLineBuffer::Result::kLine:
        return true;
      case RequestLineBuffer::Result::kTooLong:
        throw MaxLineLengthExceeded();
      case RequestLineBuffer::Result::kNeedMore:
        break;
    }
    if (closed_) return false;
    const ssize_t n = recv(socket_.Get(), buffer_.Reserve(kReceiveChunk), kReceiveChunk, 0);
    if (n > 0) {
      buffer_.Commit(static_cast<size_t>(n));
    } else if (n == 0) {
      closed_ = true;
      shutdown(socket_.Get(), SHUT_RDWR);
    } else if (errno != EINTR) {
      throw SocketError(errno);
    }
  }
}

void Connection::Write(std::string_view data) {
  if (data.empty()) return;
  if (closed_) throw ConnectionClosed();
  while (!data.empty()) {
    // MSG_MORE: the close follows at once, so the reply's last segment and
    // the FIN can leave as one packet.
    const ssize_t n = send(socket_.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      throw SocketError(errno);
    }
  }
}

void Connection::Disconnect() {
  if (closed_) return;
  // Bytes the client sent after its line are taken in first: unread data
  // would turn the close into a reset that could destroy the reply in flight.
  const ssize_t n =
      recv(socket_.Get(), buffer_.Reserve(kReceiveChunk), kReceiveChunk, MSG_DONTWAIT);
  if (n > 0) buffer_.Commit(static_cast<size_t>(n));
  shutdown(socket_.Get(), SHUT_RDWR);
  closed_ = true;
}

}  // namespace vireod
