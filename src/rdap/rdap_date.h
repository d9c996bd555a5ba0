// Dates of a stored record as RDAP event dates (RFC 3339, UTC). Pure
// function; thread safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vireod {

// Accepts, between optional blanks, "YYYY-MM-DD" (midnight UTC) or
// "YYYY-MM-DD hh:mm[:ss[.fraction]]" with ' ' or 'T' between date and time
// (UTC unless it ends in "Z" or an offset "+hh:mm" / "-hh:mm", which is
// converted) and gives "YYYY-MM-DDThh:mm:ss[.fraction]Z". nullopt for
// anything else, including impossible dates such as "0000-00-00" or
// "2023-02-29": an event must never carry an invalid date.
std::optional<std::string> ToRfc3339Utc(std::string_view stored);

// A time point as "YYYY-MM-DDThh:mm:ssZ" (whole seconds, rounded down),
// within the years 1970 to 9999.
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

}  // namespace vireod
