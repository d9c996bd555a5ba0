#include "logging/log_escape.h"

#include <algorithm>
#include <iterator>

#include "common/utf8.h"

namespace vireod {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct CodePointRange {
  char32_t first, last;
};

// Every code point at or above U+0080 that is escaped, in order: the C1
// controls, the line and paragraph separators, and general category Cf
// (format characters, invisible yet able to reorder or hide text) as
// Unicode 15.0 lists it (ICU 72: u_charType() == U_FORMAT_CHAR). A format
// character a later Unicode version adds is copied until it is listed here.
constexpr CodePointRange kEscapedRanges[] = {
    {0x0080, 0x009F},    // C1 controls
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero width space, joiners, LRM, RLM
    {0x2028, 0x202E},    // line and paragraph separators, bidi embeddings and overrides
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // bidi isolates, deprecated format characters
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
};

bool IsEscapedCodePoint(char32_t cp) {
  // The first range that ends at or after cp.
  const auto range =
      std::lower_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                       [](const CodePointRange& r, char32_t value) { return r.last < value; });
  return range != std::end(kEscapedRanges) && range->first <= cp;
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// "\u202e"; above U+FFFF, "\U000e0041".
void AppendCodePointEscape(std::string& out, char32_t cp) {
  const int digits = cp > 0xFFFF ? 8 : 4;
  out += digits == 8 ? "\\U" : "\\u";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// JSON's "\u00ff": a code point of the Basic Multilingual Plane.
void AppendJsonUnit(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Appends `text` to `out`: runs of ASCII bytes that `plain` accepts as they
// are, every other ASCII byte through `ascii`, each byte of a malformed
// UTF-8 sequence through `malformed`, every escaped code point
// (IsEscapedCodePoint) through `hidden`; the rest of UTF-8 byte for byte.
template <class Plain, class Ascii, class Malformed, class Hidden>
void AppendEscaped(std::string& out, std::string_view text, Plain plain, Ascii ascii,
                   Malformed malformed, Hidden hidden) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of safe ASCII are copied whole: the usual domain name is one run.
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ascii(c);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t length = DecodeUtf8(text, i, &cp);
    if (cp == kMalformedUtf8) {
      for (size_t k = 0; k < length; ++k) malformed(static_cast<unsigned char>(text[i + k]));
    } else if (IsEscapedCodePoint(cp)) {
      hidden(cp);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
}

}  // namespace

void AppendEscapedForLog(std::string& out, std::string_view text) {
  AppendEscaped(
      out, text, [](unsigned char c) { return c < 0x7F && c != '\\' && (c >= 0x20 || c == '\t'); },
      [&out](unsigned char c) {
        if (c == '\\') {
          out += "\\\\";
        } else {
          AppendByteEscape(out, c);
        }
      },
      [&out](unsigned char byte) { AppendByteEscape(out, byte); },
      [&out](char32_t cp) { AppendCodePointEscape(out, cp); });
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(
      out, text, [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; },
      [&out](unsigned char c) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            AppendJsonUnit(out, c);
        }
      },
      [&out](unsigned char byte) { AppendJsonUnit(out, byte); },
      [&out](char32_t cp) {
        if (cp <= 0xFFFF) return AppendJsonUnit(out, cp);
        // Beyond the Basic Multilingual Plane: a UTF-16 surrogate pair.
        const char32_t offset = cp - 0x10000;
        AppendJsonUnit(out, 0xD800 + (offset >> 10));
        AppendJsonUnit(out, 0xDC00 + (offset & 0x3FF));
      });
  out += '"';
}

}  // namespace vireod
