#include "listener/errors.h"

#include "common/errno_text.h"

namespace vireod {

SocketError::SocketError(int error)
    : ListenerError("Socket Error # " + std::to_string(error) + "\r\n" + ErrnoText(error)) {}

}  // namespace vireod
