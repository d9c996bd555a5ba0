// Client text in a log entry. Whatever a client sends, an entry stays one
// line of printable text: nobody can end an entry early, forge another one,
// hide characters from an operator who reads the log, or send their
// terminal sequences to that operator. Every escape starts with a backslash,
// and a backslash the client sent is itself escaped, so an entry always
// tells what came: "\x0a" in an entry is a line feed, "\\x0a" four
// characters that look like its escape.
// Pure function; thread safe.
#pragma once

#include <string>
#include <string_view>

namespace vireod {

// Appends `text` to `out` with these written as visible escapes:
//  - a backslash: "\\";
//  - C0 controls other than TAB, and DEL: "\x1b", "\x0d", "\x00", "\x7f";
//  - C1 controls (U+0080-U+009F), the line and paragraph separators
//    (U+2028, U+2029) and every format character (general category Cf of
//    Unicode 15.0: the bidirectional controls, U+00AD, U+200B-U+200F,
//    U+2060-U+2064, U+FEFF, the tag characters U+E0001 and U+E0020-U+E007F,
//    ...): "\u0085", "\u202e", and above U+FFFF eight digits, "\U000e0041";
//  - each byte of a malformed UTF-8 sequence: "\xff".
// Hex digits are lower case. Everything else, TAB and other UTF-8 included,
// is copied byte for byte.
void AppendEscapedForLog(std::string& out, std::string_view text);

// Appends `text` to `out` as a JSON string, quotes included, by the same
// rule in JSON's escapes: '"' and the backslash as "\"" and "\\"; LF, CR
// and TAB as "\n", "\r", "\t"; the other C0 controls and DEL as "\u001b";
// the code points escaped above as "\u202e" (above U+FFFF a surrogate pair,
// "\udb40\udc41"); and each byte of a malformed UTF-8 sequence as "\u00ff",
// so that the line is valid UTF-8 whatever the client sent (a JSON parser
// reads such a byte as the code point of the same number). Everything else,
// UTF-8 included, is copied byte for byte.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace vireod
