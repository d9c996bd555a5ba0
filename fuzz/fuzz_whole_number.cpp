// ParseWholeNumber against a model written for obviousness, not speed: the
// text is validated as a whole first, then the digits are summed in 64 bits
// (giving up past 32 bits, which no base accepts) and each base's range rule
// is applied once at the end. Any disagreement aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "config/whole_number.h"

namespace {

int DigitOf(char c, int base) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t d = kDigits.find(c);
  return d != std::string_view::npos && static_cast<int>(d) < base ? static_cast<int>(d) : -1;
}

std::optional<int32_t> Model(std::string_view text) {
  if (text.size() > 255) return std::nullopt;
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  static constexpr struct {
    std::string_view prefix;
    int base;
  } kPrefixes[] = {{"0x", 16}, {"0X", 16}, {"$", 16}, {"x", 16}, {"X", 16}, {"%", 2}, {"&", 8}};
  int base = 10;
  for (const auto& p : kPrefixes) {
    if (text.starts_with(p.prefix)) {
      base = p.base;
      text.remove_prefix(p.prefix.size());
      break;
    }
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (DigitOf(c, base) < 0) return std::nullopt;

  uint64_t value = 0;  // stays below 2^36: returns as soon as it passes 2^32 - 1
  for (char c : text) {
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(DigitOf(c, base));
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  if (base == 10) {
    const int64_t v = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  // A prefix gives a 32-bit pattern; the sign negates it modulo 2^32.
  const uint32_t bits = negative ? 0U - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return static_cast<int32_t>(bits);
}

std::string Show(std::optional<int32_t> v) {
  return v ? std::to_string(*v) : std::string("nullopt");
}

void Check(std::string_view text) {
  const std::optional<int32_t> got = vireod::ParseWholeNumber(text);
  const std::optional<int32_t> want = Model(text);
  if (got != want) {
    std::fprintf(stderr, "ParseWholeNumber(\"%.*s\") = %s, expected %s\n",
                 static_cast<int>(text.size()), text.data(), Show(got).c_str(), Show(want).c_str());
    std::abort();
  }
}

std::string InBase(uint32_t v, unsigned base) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[v % base]);
    v /= base;
  } while (v != 0);
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text);

  // Every 32-bit value written in each form must read back; the model alone
  // would rarely reach the valid extremes by mutation.
  if (size >= 4) {
    int32_t v;
    std::memcpy(&v, data, sizeof v);
    const uint32_t bits = static_cast<uint32_t>(v);
    const std::string forms[] = {
        std::to_string(v),      std::string(v < 0 ? " \t" : " \t+") + std::to_string(v),
        "$" + InBase(bits, 16), "-0x" + InBase(0U - bits, 16),
        "%" + InBase(bits, 2),  "&000" + InBase(bits, 8),
    };
    for (const std::string& form : forms) {
      Check(form);
      if (vireod::ParseWholeNumber(form) != v) {
        std::fprintf(stderr, "\"%s\" did not read back as %d\n", form.c_str(), v);
        std::abort();
      }
    }
  }
  return 0;
}
