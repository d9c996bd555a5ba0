// The table of Daemon keys: sound rows, and every key documented in the
// example configuration, the configuration reference (docs/configuration.md)
// and vireod.conf(5) (and nothing there that the table does not know).
#include "config/daemon_keys.h"

#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/text.h"
#include "config/ini_file.h"
#include "config/tls_priorities.h"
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

// The rules of the kinds, on rows of their own (a default of 7 and of 1)
// and values as the file's parser leaves them.
TEST(DaemonKeysTest, ValueRules) {
  const auto row = [](KeyKind kind, std::string_view default_value) {
    return DaemonKey{.name = "K",
                     .kind = kind,
                     .default_value = default_value,
                     .min = INT32_MIN,
                     .help = "a row of this test's own"};
  };
  const DaemonKey number = row(KeyKind::kWholeNumber, "7");
  const DaemonKey on = row(KeyKind::kBoolean, "1");
  const DaemonKey off = row(KeyKind::kBoolean, "0");
  const DaemonKey text = row(KeyKind::kText, "dflt");
  const IniFile ini = IniFile::Parse(
      "[s]\nhex=$2B\nbad=430 ; main port\nempty=\nneg=-1\n"
      "one=1\nten=10\ntrue=true\nyes=yes\nzero=0\non=on\nquoted1=\"1\"\n");
  const IniFile::Section& section = *ini.FindSection("s");
  const auto read = [&](const DaemonKey& key, const char* name) {
    std::vector<ConfigProblem> problems;
    KeyReport report(&problems, 0);
    const IniFile::Entry* entry = nullptr;
    for (const IniFile::Entry& e : section.entries)
      if (e.key == name) entry = &e;
    return ReadKeyValue(key, entry, report);
  };
  const struct {
    const char* key;
    int32_t number;
    bool given;
  } numbers[] = {
      {"hex", 43, true},    {"bad", 7, false}, {"empty", 7, false},
      {"absent", 7, false}, {"neg", -1, true},
  };
  for (const auto& c : numbers) {
    const KeyValue value = read(number, c.key);
    EXPECT_EQ(value.number, c.number) << c.key;
    EXPECT_EQ(value.given, c.given) << c.key;
    EXPECT_EQ(value.default_number, 7) << c.key;
  }
  const struct {
    const char* key;
    bool def, expected;
  } bools[] = {
      {"one", false, true},     {"ten", false, true},    {"true", true, false},
      {"yes", true, false},     {"zero", true, false},   {"on", true, false},
      {"empty", true, true},    {"empty", false, false}, {"absent", true, true},
      {"quoted1", false, true},
  };
  for (const auto& c : bools) EXPECT_EQ(read(c.def ? on : off, c.key).flag, c.expected) << c.key;
  // Text: absent is the default; present, even empty, is its value.
  EXPECT_EQ(read(text, "absent").text, "dflt");
  EXPECT_EQ(read(text, "empty").text, "");
  EXPECT_TRUE(read(text, "empty").given);
  EXPECT_EQ(read(text, "quoted1").text, "1");
}

// DefaultSettings is the table applied to absent keys, and the constants
// needed before the table can be read say what the table says.
TEST(DaemonKeysTest, DefaultsComeFromTheTable) {
  const Settings defaults = DefaultSettings();
  const auto number = [](std::string_view name) {
    return ParseWholeNumber(FindDaemonKey(name)->default_value).value();
  };
  EXPECT_EQ(number("Port"), kDefaultPort);
  EXPECT_EQ(defaults.port, kDefaultPort);
  EXPECT_EQ(number("MaxConfigSize"), static_cast<int32_t>(kDefaultMaxConfigSize));
  EXPECT_EQ(defaults.max_config_size, kDefaultMaxConfigSize);
  EXPECT_EQ(number("MySQLMaxLag"), kDefaultDatabaseMaxLag);
  EXPECT_EQ(FindDaemonKey("RdapTlsPriorities")->default_value, kDefaultTlsPriorities);
  // A few rows, one of each way of falling back.
  EXPECT_EQ(defaults.listen_queue, 4096);
  EXPECT_EQ(defaults.mysql_host, "localhost");
  ASSERT_EQ(defaults.mysql_hosts.size(), 1u);
  EXPECT_EQ(defaults.mysql_hosts[0].host, "localhost");
  EXPECT_EQ(defaults.mysql_connections, 1);
  EXPECT_EQ(defaults.rdap_client_header, "X-Forwarded-For");
  EXPECT_EQ(defaults.rdap_tls_priorities, kDefaultTlsPriorities);
  EXPECT_EQ(defaults.metrics_bind, "127.0.0.1");
  EXPECT_EQ(defaults.redacted_text, "REDACTED FOR PRIVACY");
  EXPECT_EQ(defaults.bindings, (std::vector<Binding>{{"0.0.0.0", 43}}));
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
