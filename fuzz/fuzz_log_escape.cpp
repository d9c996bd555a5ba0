// AppendEscapedForLog on any bytes: what comes out is one line of valid
// UTF-8 without control characters, line separators or format characters,
// it reads back to exactly the bytes that went in (so no input imitates an
// escape), and plain text (letters of blocks without format characters, no
// backslash) comes out unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// Controls, separators, and the format characters an attacker reaches for
// first: bidirectional controls, soft hyphen, zero-width characters, BOM, tags.
bool Unsafe(uint32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x061C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF ||
         cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

// Characters from blocks without any format character: printable ASCII
// but the backslash, TAB, Latin to Hebrew but the soft hyphen, CJK, emoji.
bool Plain(uint32_t cp) {
  return (cp >= 0x20 && cp < 0x7F && cp != '\\') || cp == '\t' ||
         (cp >= 0xA0 && cp <= 0x5FF && cp != 0xAD) || (cp >= 0x3000 && cp <= 0x9FFF) ||
         (cp >= 0x1F300 && cp <= 0x1FAFF);
}

// Whether `text` is well-formed UTF-8 whose every character passes `ok`.
bool All(std::string_view text, bool (*ok)(uint32_t)) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t n = Decode(text, i, &cp);
    if (n == 0 || !ok(cp)) return false;
    i += n;
  }
  return true;
}

bool Clean(std::string_view text) {
  return All(text, [](uint32_t cp) { return !Unsafe(cp); });
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes an escaped text stands for: "\\", "\xHH", "\uHHHH" and
// "\UHHHHHHHH" read back; nullopt when a backslash starts nothing of these.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (i + 1 == text.size()) return std::nullopt;
    const char kind = text[i + 1];
    if (kind == '\\') {
      out += '\\';
      i += 2;
      continue;
    }
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || text.size() - i - 2 < digits) return std::nullopt;
    uint32_t value = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = text[i + 2 + k];
      if (c >= '0' && c <= '9') {
        value = value << 4 | static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value = value << 4 | static_cast<uint32_t>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    if (kind == 'x') {
      out += static_cast<char>(value);
    } else {
      AppendUtf8(out, value);
    }
    i += 2 + digits;
  }
  return out;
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
  if (Unescape(escaped) != input) Fail("the output does not read back to the input");
  if (All(input, Plain) && escaped != input) Fail("plain text changed");
  return 0;
}
