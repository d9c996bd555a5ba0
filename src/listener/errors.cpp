#include "listener/errors.h"

#include <string.h>

namespace vireod {
namespace {

std::string SocketErrorText(int error) {
  char description[256];
  return "Socket Error # " + std::to_string(error) + "\r\n" +
         strerror_r(error, description, sizeof description);
}

}  // namespace

EIdSocketError::EIdSocketError(int error) : EIdException(SocketErrorText(error)), last_error_(error) {}

}  // namespace vireod
