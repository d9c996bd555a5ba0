// LowerCaseUtf8 and MakeLookupKey against a model that finds code points by
// brute force: a run of bytes is a character when decoding its bits and
// encoding them again gives the same bytes, and a malformed run is the
// longest one that some character starts with (at least one byte).
#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/lookup_key.h"

namespace {

constexpr uint32_t kMalformed = 0xFFFFFFFF;

std::string Encode(uint32_t cp) {
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  const int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  std::string out(static_cast<size_t>(n), '\0');
  for (int k = n - 1; k > 0; --k, cp >>= 6) out[k] = static_cast<char>(0x80 | (cp & 0x3F));
  static constexpr uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out[0] = static_cast<char>(kLead[n] | cp);
  return out;
}

// The code point that `bytes` encode exactly, or kMalformed.
uint32_t Decode(std::string_view bytes) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const size_t n = b(0) < 0x80 ? 1 : b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : 2;
  if (bytes.size() != n) return kMalformed;
  uint32_t cp = n == 1 ? b(0) : b(0) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kMalformed;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || Encode(cp) != bytes) return kMalformed;
  return cp;
}

// Whether some character's encoding starts with `bytes`.
bool StartsCharacter(std::string_view bytes) {
  for (size_t length = bytes.size(); length <= 4; ++length)
    for (char filler : {'\x80', '\x90', '\xA0', '\xBF'})
      if (Decode(std::string(bytes) + std::string(length - bytes.size(), filler)) != kMalformed)
        return true;
  return false;
}

// Code points of `text`, kMalformed for each maximal malformed run.
std::vector<uint32_t> CodePoints(std::string_view text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    size_t used = 0;
    for (size_t n = 1; n <= 4 && i + n <= text.size() && used == 0; ++n)
      if (Decode(text.substr(i, n)) != kMalformed) used = n;
    if (used > 0) {
      out.push_back(Decode(text.substr(i, used)));
    } else {
      used = 1;
      while (used < 3 && i + used < text.size() && StartsCharacter(text.substr(i, used + 1)))
        ++used;
      out.push_back(kMalformed);
    }
    i += used;
  }
  return out;
}

uint32_t Lower(uint32_t cp) {
  if (cp == kMalformed) return '?';
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  if (cp >= 0x10000) return cp;  // a surrogate pair, which towlower leaves alone
  const wint_t lower = towlower(static_cast<wint_t>(cp));
  return lower < 0x10000 && !(lower >= 0xD800 && lower <= 0xDFFF) ? static_cast<uint32_t>(lower)
                                                                  : cp;
}

void Expect(bool ok, const char* what, std::string_view input, const std::string& output) {
  if (ok) return;
  std::fprintf(stderr, "%s\n  input: ", what);
  for (unsigned char c : input) std::fprintf(stderr, "%02X ", c);
  std::fprintf(stderr, "\n  output: ");
  for (unsigned char c : output) std::fprintf(stderr, "%02X ", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    std::fprintf(stderr, "no C.UTF-8 locale\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<uint32_t> in = CodePoints(text);
  std::string want;
  bool valid = true;
  for (uint32_t cp : in) {
    want += Encode(Lower(cp));
    valid = valid && cp != kMalformed;
  }

  const std::string lower = vireod::LowerCaseUtf8(text);
  Expect(lower == want, "LowerCaseUtf8 differs from the model", text, lower);
  const std::vector<uint32_t> out = CodePoints(lower);
  for (uint32_t cp : out) Expect(cp != kMalformed, "output is not UTF-8", text, lower);
  Expect(!valid || out.size() == in.size(), "code point count changed", text, lower);

  const std::string key = vireod::MakeLookupKey(text);
  std::string want_key = lower;
  for (char& c : want_key)
    if (c == '"') c = '\'';
  Expect(key == want_key && key.find('"') == std::string::npos, "MakeLookupKey", text, key);
  return 0;
}
