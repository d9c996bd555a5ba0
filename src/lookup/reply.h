#pragma once

#include <string>
#include <string_view>

#include "lookup/record.h"

namespace vireod {

// The reply when neither store has a record: these nine bytes, no line end.
inline constexpr std::string_view kNotFound = "NOT FOUND";

// One "<label><value>\n" line per value of `record`, in field order.
std::string ComposeReply(const Record& record);

}  // namespace vireod
