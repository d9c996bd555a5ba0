/*
 * Gives up a spare descriptor to accept and drop one pending connection, then reopens the spare.
 */
#include "net/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vireod {
namespace {

UniqueFd OpenSpare() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

DescriptorReserve::DescriptorReserve() : spare_(OpenSpare()) {}

bool DescriptorReserve::AcceptAndClose(int listening_fd) {
  spare_.Reset();
  const int fd = accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
  // Closed before the spare is reopened, which needs the descriptor this frees.
  if (fd >= 0) close(fd);
  spare_ = OpenSpare();
  return fd >= 0;
}

}  // namespace vireod
