// The table of Daemon keys: sound rows, and every key documented in the
// example configuration, the configuration reference (docs/configuration.md)
// and vireod.conf(5) (and nothing there that the table does not know).
#include "config/daemon_keys.h"

#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/text.h"
#include "config/whole_number.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::FullMatch;
using testing::ReadFile;
using testing::SourceDir;

TEST(DaemonKeysTest, RowsAreSound) {
  std::set<std::string> seen;
  for (const DaemonKey& key : DaemonKeys()) {
    const std::string name(key.name);
    EXPECT_TRUE(seen.insert(AsciiLower(name)).second) << name << " declared twice";
    EXPECT_EQ(FindDaemonKey(AsciiLower(name)), &key) << name;
    EXPECT_FALSE(key.help.empty()) << name;
    EXPECT_NE(key.apply, nullptr) << name;
    if (key.kind == KeyKind::kWholeNumber) {
      const std::optional<int32_t> value = ParseWholeNumber(key.default_value);
      ASSERT_TRUE(value) << name << ": default '" << key.default_value << "'";
      EXPECT_GE(*value, key.min) << name;
      EXPECT_LE(*value, key.max) << name;
    }
    if (key.kind == KeyKind::kBoolean) {
      EXPECT_TRUE(key.default_value == "0" || key.default_value == "1") << name;
    }
  }
  EXPECT_EQ(FindDaemonKey("NoSuchKey"), nullptr);
}

// The lines of `text` from the first that starts with `begin` up to the
// next that starts with `end` (both left out).
std::vector<std::string> Between(const std::string& text, std::string_view begin,
                                 std::string_view end) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (inside && line.starts_with(end)) break;
    if (inside) lines.push_back(line);
    if (!inside && line.starts_with(begin)) inside = true;
  }
  return lines;
}

// The names each document gives the Daemon keys.
std::set<std::string> ExampleKeys() {
  std::set<std::string> keys;
  // The Daemon section ends where the first record begins.
  for (const std::string& line :
       Between(ReadFile(SourceDir() + "/examples/vireod.conf"), "[Daemon]", "[")) {
    if (auto match = FullMatch(line, R"(;?([A-Za-z]+) = ?.*)")) keys.insert((*match)[1]);
  }
  return keys;
}

std::set<std::string> ReferenceKeys() {
  std::set<std::string> keys;
  for (const std::string& line : Between(ReadFile(SourceDir() + "/docs/configuration.md"),
                                         "| Key | Default | Meaning |", "## ")) {
    if (!line.starts_with("|")) break;
    const std::string first_cell = line.substr(1, line.find('|', 1) - 1);
    // "`RdapCertificate`, `RdapKey`": every name in backquotes.
    for (size_t open = first_cell.find('`'); open != std::string::npos;) {
      const size_t close = first_cell.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string name = first_cell.substr(open + 1, close - open - 1);
      if (!name.empty() && name.find_first_not_of("-") != std::string::npos) keys.insert(name);
      open = first_cell.find('`', close + 1);
    }
  }
  return keys;
}

// Each key of vireod.conf(5) with the first line of its entry.
std::map<std::string, std::string> ManPageEntries() {
  std::map<std::string, std::string> entries;
  std::string key;
  for (const std::string& line :
       Between(ReadFile(SourceDir() + "/man/vireod.conf.5"), ".Sh THE DAEMON SECTION", ".Sh ")) {
    if (auto match = FullMatch(line, R"(\.It Cm ([A-Za-z]+))")) {
      key = (*match)[1];
      entries[key];
    } else if (!key.empty() && entries[key].empty()) {
      entries[key] = line;
    }
  }
  return entries;
}

std::set<std::string> ManPageKeys() {
  std::set<std::string> keys;
  for (const auto& [key, first_line] : ManPageEntries()) keys.insert(key);
  return keys;
}

TEST(DaemonKeysTest, EveryKeyIsDocumentedAndNothingElse) {
  const struct {
    const char* document;
    std::set<std::string> keys;
  } documents[] = {
      {"examples/vireod.conf", ExampleKeys()},
      {"docs/configuration.md (the Daemon table)", ReferenceKeys()},
      {"man/vireod.conf.5 (THE DAEMON SECTION)", ManPageKeys()},
  };
  for (const auto& [document, keys] : documents) {
    ASSERT_FALSE(keys.empty()) << document << ": no keys found; has its layout changed?";
    for (const DaemonKey& key : DaemonKeys())
      EXPECT_TRUE(keys.contains(std::string(key.name)))
          << key.name << " is missing from " << document;
    for (const std::string& name : keys)
      EXPECT_NE(FindDaemonKey(name), nullptr)
          << document << " documents " << name << ", which is no Daemon key";
  }
}

// An entry opens with the kind, perhaps its unit, and the default:
// "Whole number (seconds); default 60."
TEST(DaemonKeysTest, ManPageGivesEachKindAndDefault) {
  const std::map<std::string, std::string> entries = ManPageEntries();
  for (const DaemonKey& key : DaemonKeys()) {
    const auto entry = entries.find(std::string(key.name));
    if (entry == entries.end()) continue;  // reported by the test above
    std::string kind(KindName(key.kind));
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
    const auto match = FullMatch(entry->second, kind + R"((?: \([^)]*\))?; default(.*))");
    ASSERT_TRUE(match) << key.name << ": '" << entry->second << "' does not open with '" << kind
                       << "; default'";
    if (key.kind == KeyKind::kWholeNumber || key.kind == KeyKind::kBoolean) {
      EXPECT_TRUE(FullMatch((*match)[1], " " + std::string(key.default_value) + R"(\b.*)"))
          << key.name << ": '" << entry->second << "', where the table says " << key.default_value;
    }
  }
}

}  // namespace
}  // namespace vireod
