#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace vireod {
namespace {

// A value lookup: section, key, expected value (nullopt: absent).
struct ValueCase {
  const char* section;
  const char* key;
  std::optional<std::string> value;
};

// The first value of `key` in the first section named `section`.
std::optional<std::string> Value(const IniFile& ini, std::string_view section,
                                 std::string_view key) {
  const IniFile::Section* found = ini.FindSection(section);
  const std::string_view* value = found != nullptr ? found->Find(key) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string(*value);
}

void ExpectValues(const IniFile& ini, std::initializer_list<ValueCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Value(ini, c.section, c.key), c.value) << "[" << c.section << "] " << c.key;
  }
}

TEST(IniFileTest, Format) {
  const IniFile ini = IniFile::Parse(
      "ignored = before any section\n"
      "[Daemon]\r\n"
      "  Port  =  430  \r"
      "Bind=a=b\n"
      ";Comment = 1\n"
      "  ; indented comment = 2\n"
      "Note = value ; not a comment\n"
      "Empty =\n"
      "Port = 999\n"
      "  \t\n"
      "no equals sign\n"
      "= no key\n"
      "[ Spaced ]\n"
      "k = v\n"
      "[daemon]\n"
      "Extra = from the second daemon section\n"
      "[Quotes]\n"
      "double = \"quoted value\"\n"
      "single = 'whois'\n"
      "lone = \"\n"
      "mismatched = \"abc'\n"
      "inner = a\"b\"\n"
      "two = \"\"\n"
      "nested = \"'x'\"\n"
      "[Controls]\n"
      "tabbed\t=\tx\t\x01\n"
      "utf8 = München\n");
  ExpectValues(ini, {
                        {"Daemon", "Port", "430"},
                        {"Daemon", "port", "430"},
                        {"DAEMON", "PORT", "430"},
                        {"Daemon", "Bind", "a=b"},
                        {"Daemon", "Comment", std::nullopt},
                        {"Daemon", "; indented comment", std::nullopt},
                        {"Daemon", "Note", "value ; not a comment"},
                        {"Daemon", "Empty", ""},
                        {"Daemon", "ignored", std::nullopt},
                        {"Daemon", "", "no key"},
                        {"Daemon", "Extra", std::nullopt},
                        {" Spaced ", "k", "v"},
                        {"Spaced", "k", std::nullopt},
                        {"Quotes", "double", "quoted value"},
                        {"Quotes", "single", "whois"},
                        {"Quotes", "lone", "\""},
                        {"Quotes", "mismatched", "\"abc'"},
                        {"Quotes", "inner", "a\"b\""},
                        {"Quotes", "two", ""},
                        {"Quotes", "nested", "'x'"},
                        {"Controls", "tabbed", "x"},
                        {"Controls", "utf8", "München"},
                    });
  EXPECT_EQ(ini.Sections().size(), 5u);
}

TEST(IniFileTest, EmbeddedNulStaysInTheValue) {
  const std::string text("[s]\nk = a\0b\n", 12);
  EXPECT_EQ(Value(IniFile::Parse(text), "s", "k"), std::string("a\0b", 3));
}

TEST(IniFileTest, LineEnds) {
  // LF, CR and CR LF all end a line; CR CR is two ends (an empty line between).
  const IniFile ini = IniFile::Parse("[s]\ra=1\r\rb=2\r\nc=3\n\rd=4");
  ExpectValues(ini, {{"s", "a", "1"}, {"s", "b", "2"}, {"s", "c", "3"}, {"s", "d", "4"}});
}

TEST(IniFileTest, ByteOrderMarkIsPartOfTheFirstLine) {
  const IniFile ini = IniFile::Parse("\xEF\xBB\xBF[Daemon]\nPort=1\n");
  EXPECT_EQ(ini.FindSection("Daemon"), nullptr);
}

TEST(IniFileTest, SectionContent) {
  const IniFile ini = IniFile::Parse(
      "[comments.only]\n;a=1\n;b\n"
      "[bare.line]\njust text\n"
      "[empty]\n"
      "[]\nx=1\n"
      "[\n"
      "[dup]\n;only a comment\n"
      "[DUP]\nk=second\n");
  const struct {
    const char* name;
    bool found;
    bool content;
  } cases[] = {
      {"comments.only", true, false},
      {"bare.line", true, true},
      {"empty", true, false},
      {"", true, true},
      {"[", false, false},
      {"dup", true, false},
      {"missing", false, false},
  };
  for (const auto& c : cases) {
    const IniFile::Section* section = ini.FindSection(c.name);
    EXPECT_EQ(section != nullptr, c.found) << c.name;
    if (section) {
      EXPECT_EQ(section->has_content, c.content) << c.name;
    }
  }
  // The first of two same-named sections is the only one searched.
  EXPECT_EQ(Value(ini, "dup", "k"), std::nullopt);
}

TEST(ReplaceAllTest, Cases) {
  const struct {
    const char* s;
    const char* old_text;
    const char* new_text;
    const char* expected;
  } cases[] = {
      {"a\"b\"\"c", "\"", "'", "a'b''c"},
      {" 10.0.0.1, 10.0.0.2 ", " ", "", "10.0.0.1,10.0.0.2"},
      {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
      {"aaaa", "aa", "b", "bb"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"abc", "d", "e", "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceAll(c.s, c.old_text, c.new_text), c.expected) << c.s << " / " << c.old_text;
}

}  // namespace
}  // namespace vireod
