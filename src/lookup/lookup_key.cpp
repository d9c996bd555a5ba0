#include "lookup/lookup_key.h"

#include <wctype.h>

#include <cstdint>

#include "common/text.h"

namespace vireod {
namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at text[i]; returns the number of bytes it used,
// or the length of the maximal malformed subsequence with *cp = '?'.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = '?';
    return 1;
  }
  size_t k = 1;
  for (; k < length; ++k) {
    if (i + k >= text.size()) break;
    const unsigned char c = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) break;
    value = (value << 6) | (c & 0x3F);
  }
  if (k < length) {
    *cp = '?';
    return k;
  }
  *cp = value;
  return length;
}

}  // namespace

std::string LowerCaseUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // the common case: ASCII needs no locale
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp;
    i += DecodeUtf8(text, i, &cp);
    // Supplementary characters travel as surrogate pairs, which towlower
    // leaves alone; only BMP code units are mapped.
    if (cp < 0x10000) {
      const wint_t lower = towlower(static_cast<wint_t>(cp));
      if (lower < 0x10000 && !(lower >= 0xD800 && lower <= 0xDFFF))
        cp = static_cast<uint32_t>(lower);
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string MakeLookupKey(std::string_view request_line) {
  return ReplaceAll(LowerCaseUtf8(request_line), "\"", "'");
}

}  // namespace vireod
