#include "logging/log_escape.h"

#include "common/utf8.h"

namespace vireod {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsUnsafeCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

void AppendEscapedForLog(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of safe ASCII are copied whole: the usual domain name is one run.
    size_t run = i;
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80 || c == 0x7F || (c < 0x20 && c != '\t')) break;
      ++run;
    }
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendByteEscape(out, c);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t length = DecodeUtf8(text, i, &cp);
    if (cp == kMalformedUtf8) {
      for (size_t k = 0; k < length; ++k)
        AppendByteEscape(out, static_cast<unsigned char>(text[i + k]));
    } else if (IsUnsafeCodePoint(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
}

}  // namespace vireod
