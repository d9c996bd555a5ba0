/*
 * Reads an integer in one left-to-right pass: blanks, sign, base prefix, then digits up to the end
 * of the text, where a stray character fails the whole conversion.
 */
#include "config/whole_number.h"

namespace vireod {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base used here, so one comparison in the digit loop rejects both foreign
  // characters and digits too high for the base, such as '8' after '&'.
  return 99;
}

}  // namespace

std::optional<int32_t> ParseWholeNumber(std::string_view text) {
  if (text.size() > 255) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  unsigned base = 10;
  if (i < text.size()) {
    switch (text[i]) {
      case '$':
      case 'x':
      case 'X':
        base = 16, ++i;
        break;
      case '%':
        base = 2, ++i;
        break;
      case '&':
        base = 8, ++i;
        break;
      case '0':
        // The '0' is skipped only with an x after it; otherwise it is a digit, so "010" is decimal
        // 10.
        if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) base = 16, i += 2;
        break;
    }
  }
  if (i == text.size()) return std::nullopt;

  // Decimal allows up to 2^31 (for the negative end); a prefix allows any
  // 32-bit pattern.
  const uint64_t limit = base == 10 ? (negative ? 2147483648ULL : 2147483647ULL) : 0xFFFFFFFFULL;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = DigitValue(text[i]);
    if (digit >= static_cast<int>(base)) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    // Checked at every digit, so value stays below 2^32 and the next multiplication cannot
    // overflow 64 bits.
    if (value > limit) return std::nullopt;
  }
  uint32_t bits = static_cast<uint32_t>(value);
  if (negative) bits = 0U - bits;  // two's complement, wrapping like the 32-bit register it models
  return static_cast<int32_t>(bits);
}

}  // namespace vireod
