/*
 * Fixes a listener's connection cap at construction, never above what DescriptorLimit() returns.
 */
#include "net/connection_slots.h"

#include <algorithm>

#include "net/system_limits.h"

namespace vireod {

ConnectionSlots::ConnectionSlots(size_t max_connections)
    : max_(max_connections == 0 ? DescriptorLimit()
                                : std::min(max_connections, DescriptorLimit())) {}

}  // namespace vireod
