// Client text in a log entry. Whatever a client sends, an entry stays one
// line of printable text: nobody can end an entry early, forge another one,
// or send their terminal sequences to an operator who reads the log.
// Pure function; thread safe.
#pragma once

#include <string>
#include <string_view>

namespace vireod {

// Appends `text` to `out` with these written as visible escapes:
//  - C0 controls other than TAB, and DEL: "\x1b", "\x0d", "\x00", "\x7f";
//  - C1 controls (U+0080-U+009F), the line and paragraph separators
//    (U+2028, U+2029) and every bidirectional control (U+061C, U+200E,
//    U+200F, U+202A-U+202E, U+2066-U+2069): "\u0085", "\u202e";
//  - each byte of a malformed UTF-8 sequence: "\xff".
// Everything else, TAB, backslashes and other UTF-8 included, is copied
// byte for byte, so text without such characters is logged exactly as sent.
void AppendEscapedForLog(std::string& out, std::string_view text);

}  // namespace vireod
