#include "lookup/lookup_key.h"

#include <wctype.h>

#include "common/utf8.h"

namespace vireod {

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
    char32_t cp;
    i += DecodeUtf8(text, i, &cp);
    if (cp == kMalformedUtf8) cp = '?';
    // Supplementary characters travel as surrogate pairs, which towlower
    // leaves alone; only BMP code units are mapped.
    if (cp < 0x10000) {
      const wint_t lower = towlower(static_cast<wint_t>(cp));
      if (lower < 0x10000 && !(lower >= 0xD800 && lower <= 0xDFFF))
        cp = static_cast<char32_t>(lower);
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string MakeLookupKey(std::string_view request_line) {
  std::string key = LowerCaseUtf8(request_line);
  // '"' as '\'', in place: one byte for another, and never part of a
  // multi-byte UTF-8 sequence.
  for (char& c : key)
    if (c == '"') c = '\'';
  return key;
}

}  // namespace vireod
