#pragma once

#include <string>
#include <string_view>

namespace vireod {

// A copy of `s` with every occurrence of `old_text` replaced by `new_text`,
// found left to right; inserted text is not searched again. An empty
// `old_text` leaves `s` unchanged.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

}  // namespace vireod
