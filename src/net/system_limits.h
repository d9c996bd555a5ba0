// What the machine allows the process: CPUs and descriptors.
#pragma once

#include <cstddef>

namespace vireod {

// The CPUs this process may run on.
size_t UsableCpus();

// How many connections fit beside the descriptors the process needs
// otherwise (kReservedDescriptors).
size_t DescriptorLimit();

// Descriptors a running vireod keeps for everything but its connections:
// the log, the configuration file, the listening sockets, the loops, the
// database connections.
inline constexpr size_t kReservedDescriptors = 64;

}  // namespace vireod
