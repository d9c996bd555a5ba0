#pragma once

#include <string>
#include <string_view>

#include "lookup/record.h"

namespace vireod {

// The reply when neither store has a record: these nine bytes, no line end.
inline constexpr std::string_view kNotFound = "NOT FOUND";
// The reply when no store has a record and the database could not be
// asked: never NOT FOUND, which says the domain is free.
inline constexpr std::string_view kServiceUnavailable = "SERVICE UNAVAILABLE";

// One "<label><value>\n" line per value of `record`, in field order.
std::string ComposeReply(const Record& record);

}  // namespace vireod
