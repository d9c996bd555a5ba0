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
      {"a\\x1b", "a\\x1b"},
      {"", ""},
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
      // Neighbours of the ranges stay.
      {"\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5", "\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5"},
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

}  // namespace
}  // namespace vireod
