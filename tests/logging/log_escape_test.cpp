#include "logging/log_escape.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscapedForLog(out, text);
  return out;
}

TEST(LogEscapeTest, UnsafeCharactersBecomeVisibleEscapes) {
  const struct {
    std::string_view text, logged;
  } cases[] = {
      // Kept byte for byte: the common case, and everything that is safe.
      {"example.com", "example.com"},
      {"b\xC3\xBC"
       "cher\t.test",
       "b\xC3\xBC"
       "cher\t.test"},
      {"\xF0\x9F\x98\x80.example", "\xF0\x9F\x98\x80.example"},
      {"", ""},
      // A backslash is doubled: no client text looks like an escape.
      {"a\\x1b", "a\\\\x1b"},
      {"\\", "\\\\"},
      // C0 controls, DEL.
      {"x\rvireod [2026] forged", "x\\x0dvireod [2026] forged"},
      {"\x1B]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"\n\x7F", "\\x0a\\x7f"},
      // C1 controls, separators and bidirectional controls.
      {"\xC2\x85\xC2\x9B", "\\u0085\\u009b"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xE2\x80\xAE"
       "moc.elgoog",
       "\\u202emoc.elgoog"},
      {"\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "\\u2066\\u2069\\u200f\\u061c"},
      // Other format characters: soft hyphen, zero width space and joiner,
      // word joiner, invisible plus, BOM, an Arabic number sign.
      {"pay\xC2\xADpal\xE2\x80\x8B.test\xE2\x80\x8D", "pay\\u00adpal\\u200b.test\\u200d"},
      {"\xE2\x81\xA0\xE2\x81\xA4\xEF\xBB\xBF\xD8\x80", "\\u2060\\u2064\\ufeff\\u0600"},
      // Above U+FFFF: eight digits (language tag, tag A, cancel tag, a
      // musical format control).
      {"a\xF3\xA0\x80\x81\xF3\xA0\x81\x81\xF3\xA0\x81\xBF\xF0\x9D\x85\xB3",
       "a\\U000e0001\\U000e0041\\U000e007f\\U0001d173"},
      // Neighbours of the ranges stay: no-break space, narrow no-break
      // space, U+2065, not-sign, registered sign, variation selectors 16
      // and 17.
      {"\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5\xC2\xAC\xC2\xAE\xEF\xB8\x8F\xF3\xA0\x84\x80",
       "\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5\xC2\xAC\xC2\xAE\xEF\xB8\x8F\xF3\xA0\x84\x80"},
      // Malformed UTF-8: each byte of a broken sequence.
      {"\xFF\xC3", "\\xff\\xc3"},
      {"\xE2\x80x", "\\xe2\\x80x"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.text), c.logged) << c.text;
}

TEST(LogEscapeTest, AppendsToWhatIsThere) {
  std::string entry = "Requested domain ";
  AppendEscapedForLog(entry, "a\rb");
  EXPECT_EQ(entry, "Requested domain a\\x0db");
}

// The same rule in JSON's escapes: the line stays valid UTF-8 and one
// line, and a JSON parser reads back every character that was valid.
TEST(LogEscapeTest, JsonStringsEscapeTheSameCharacters) {
  const struct {
    std::string_view text, json;
  } cases[] = {
      {"example.com", R"("example.com")"},
      {"", R"("")"},
      {"b\xC3\xBC"
       "cher.test\xF0\x9F\x98\x80",
       "\"b\xC3\xBC"
       "cher.test\xF0\x9F\x98\x80\""},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x1B\0\x7F", 3), R"("\u001b\u0000\u007f")"},
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xAE", R"("\u0085\u2028\u202e")"},
      // Above U+FFFF: a surrogate pair (tag A).
      {"\xF3\xA0\x81\x81", R"("\udb40\udc41")"},
      // Malformed UTF-8: each byte as the code point of its number.
      {"\xFF\xC3x", R"("\u00ff\u00c3x")"},
      {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json) << c.text;
  }
}

}  // namespace
}  // namespace vireod
