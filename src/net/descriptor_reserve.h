// DescriptorReserve: a descriptor kept open (on /dev/null) so that, when
// the process is out of descriptors, a pending connection can still be
// accepted and closed at once instead of waiting in the listen queue (or
// waking the loop again and again). One per accepting thread.
//
// Not thread safe: one owner, one thread.
#pragma once

#include "common/unique_fd.h"

namespace vireod {

class DescriptorReserve {
 public:
  DescriptorReserve();

  // After accept() failed with EMFILE or ENFILE: gives the reserve up,
  // accepts one pending connection of `listening_fd`, closes it and takes
  // the reserve back. True when a connection was closed so.
  bool AcceptAndClose(int listening_fd);

 private:
  UniqueFd spare_;
};

}  // namespace vireod
