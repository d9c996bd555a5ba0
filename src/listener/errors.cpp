#include "listener/errors.h"

#include "common/errno_text.h"

namespace vireod {

std::string SocketErrorText(int error) {
  return "Socket Error # " + std::to_string(error) + "\r\n" + ErrnoText(error);
}

}  // namespace vireod
