// UTF-8 decoding and encoding as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF. Pure functions; thread safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vireod {

// What DecodeUtf8 gives for a malformed sequence.
inline constexpr char32_t kMalformedUtf8 = 0xFFFFFFFF;

// Decodes the code point that starts at text[i] (i < text.size()) into *cp
// and returns the number of bytes it takes. A malformed sequence gives
// kMalformedUtf8 and the length of its maximal subpart (at least 1), as
// Unicode's "substitution of maximal subparts" counts it, so that a decoder
// moving on by that length replaces each broken sequence exactly once.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp);

// Whether all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 form of `cp` (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace vireod
