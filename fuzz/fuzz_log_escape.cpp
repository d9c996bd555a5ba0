// AppendEscapedForLog on any bytes: what comes out is one line of valid
// UTF-8 without control characters, line separators or bidirectional
// controls, and text that held none of them comes out unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/log_escape.h"

namespace {

// The code point at text[i] and its length, or 0 when no well-formed
// sequence starts there; decoded by hand, not by the code under test.
size_t Decode(std::string_view text, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = b(i);
  size_t n;
  uint32_t min;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, min = 0x80, *cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, min = 0x800, *cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, *cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    *cp = *cp << 6 | (b(i + k) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

bool Unsafe(uint32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Whether `text` is well-formed UTF-8 holding no unsafe character.
bool Clean(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t n = Decode(text, i, &cp);
    if (n == 0 || Unsafe(cp)) return false;
    i += n;
  }
  return true;
}

void Fail(const char* what) {
  fprintf(stderr, "fuzz_log_escape: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out = "Requested domain ";
  vireod::AppendEscapedForLog(out, input);
  const std::string_view escaped = std::string_view(out).substr(17);
  if (!Clean(escaped)) Fail("the output holds a control, a separator or malformed UTF-8");
  if (escaped.size() < input.size()) Fail("the output lost bytes");
  if (Clean(input) && escaped != input) Fail("clean text changed");
  return 0;
}
