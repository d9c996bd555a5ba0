#pragma once

#include <string>
#include <string_view>

namespace vireod {

// Lower-cases UTF-8 text the way the lookup compares keys: decode to UTF-16
// code units (each maximal malformed byte sequence becomes '?'), map every
// code unit through towlower() in the process locale, encode back to UTF-8.
// ASCII A-Z always become a-z.
std::string LowerCaseUtf8(std::string_view text);

// The lookup key of a request line: lower-cased, every '"' turned into '\''.
// Nothing else changes: blanks, tabs and control bytes stay.
std::string MakeLookupKey(std::string_view request_line);

}  // namespace vireod
