// Byte-string helpers shared by the configuration reader, the Bind list and
// the lookup. ASCII only: letter case beyond A-Z is the lookup key's business.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vireod {

// Codes 0 to 32: blanks and control characters, which the configuration
// format trims and the Bind list skips.
inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// A copy of `text` with A-Z lowered; every other byte as it is.
std::string AsciiLower(std::string_view text);

// Whether `c` is an RFC 3986 pchar that stands for itself: a letter, a
// digit, one of "-._~!$&'()*+,;=:@".
bool IsPathChar(char c);

// Appends `c` percent-encoded, "%2F" (upper-case hex digits).
void AppendPercentEncoded(std::string& out, char c);

// `text` without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view text);

// `text` without leading and trailing characters of codes 0 to 32.
std::string_view TrimBlanksAndControls(std::string_view text);

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Hash and equality that ignore ASCII letter case, for unordered containers.
struct AsciiCaseInsensitiveHash {
  size_t operator()(std::string_view text) const;
};
struct AsciiCaseInsensitiveEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    return EqualsIgnoringAsciiCase(a, b);
  }
};

// The optimal-string-alignment distance of `a` and `b`, ASCII case ignored:
// insertions, deletions, substitutions and swaps of neighbours, each one
// edit. For short names (configuration keys, section names): it takes
// a.size() * b.size() steps.
size_t AsciiEditDistance(std::string_view a, std::string_view b);

// A copy of `s` with every occurrence of `old_text` replaced by `new_text`,
// found left to right; inserted text is not searched again. An empty
// `old_text` leaves `s` unchanged.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

}  // namespace vireod
