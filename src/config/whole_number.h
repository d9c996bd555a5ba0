// The one text-to-integer rule of the command line and the configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vireod {

// Converts `text` when all of these hold, and gives nullopt otherwise:
//  - at most 255 characters;
//  - optional leading spaces and tabs, an optional sign '+' or '-', an
//    optional base prefix ('$', 'x', 'X', "0x", "0X" hexadecimal; '%' binary;
//    '&' octal; none decimal);
//  - at least one digit of that base and nothing after the digits;
//  - decimal values lie in the signed 32-bit range; with a base prefix the
//    digits may form any 32-bit pattern, read as signed ("$FFFFFFFF" is -1).
std::optional<int32_t> ParseWholeNumber(std::string_view text);

}  // namespace vireod
