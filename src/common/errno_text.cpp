#include "common/errno_text.h"

#include <string.h>

namespace vireod {

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace vireod
