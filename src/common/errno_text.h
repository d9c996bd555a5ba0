// The system's description of an error number, thread safe.
#pragma once

#include <string>

namespace vireod {

// strerror_r's text for `error` ("Connection reset by peer").
std::string ErrnoText(int error);

}  // namespace vireod
