#include "lookup/lookup_key.h"

#include <locale.h>

#include <gtest/gtest.h>

namespace vireod {
namespace {

class LookupKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { setlocale(LC_CTYPE, "C"); }
};

TEST_F(LookupKeyTest, Normalisation) {
  const struct {
    std::string line;
    std::string key;
  } cases[] = {
      {"EXAMPLE.COM", "example.com"},
      {"Example.Com", "example.com"},
      {"a\"b\"", "a'b'"},
      {"  spaced\t", "  spaced\t"},
      {"", ""},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"x\ry", "x\ry"},
      {"MÜNCHEN.DE", "münchen.de"},
      {"ΑΘΗΝΑ.GR", "αθηνα.gr"},
      {"ДОМЕН.РФ", "домен.рф"},
      {"straße", "straße"},
      {"\xF0\x9D\x90\x80",
       "\xF0\x9D\x90\x80"},  // U+1D400 MATHEMATICAL BOLD CAPITAL A: beyond UTF-16 units
      {"a\xFF"
       "b",
       "a?b"},        // invalid byte
      {"\xC3", "?"},  // truncated sequence
      {"\xE2\x82"
       "A",
       "?a"},                        // truncated three-byte sequence: one '?'
      {"\xC0\xAF", "??"},            // overlong encoding
      {"\xED\xA0\x80", "???"},       // encoded surrogate
      {"\xF4\x90\x80\x80", "????"},  // beyond U+10FFFF
      {"\x80\x80", "??"},            // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(MakeLookupKey(c.line), c.key) << c.line;
}

TEST(LookupKeyCLocaleTest, AsciiIsAlwaysLowerCased) {
  setlocale(LC_CTYPE, "C");
  EXPECT_EQ(MakeLookupKey("ABC-XYZ.Example\"Q\""), "abc-xyz.example'q'");
}

}  // namespace
}  // namespace vireod
