// IniFile::Parse on arbitrary text, checked against the same text read a
// second, plainer way (line ends normalised to LF first), then the accessors
// and RecordFromIni asked about each section and key the text mentions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ini_file.h"
#include "lookup/file_store.h"
#include "lookup/record.h"

namespace {

using vireod::IniFile;

// The precision in the format is needed because a string_view has no terminating NUL; output still
// stops at a NUL inside the context. The abort is what the fuzzer records as a crash.
[[noreturn]] void Fail(const char* what, std::string_view context) {
  std::fprintf(stderr, "check failed: %s (at \"%.*s\")\n", what, static_cast<int>(context.size()),
               context.data());
  std::abort();
}
// The context expression is evaluated only when the condition fails, as it sits inside the call to
// Fail.
#define CHECK(cond, context) \
  if (!(cond)) Fail(#cond, context)

// Every byte up to 32 counts as blank, NUL and TAB included. The cast keeps bytes from 0x80 up
// from comparing as negative and being trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string WithCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string Lower(std::string_view s) { return WithCase(s, false); }
std::string Upper(std::string_view s) { return WithCase(s, true); }

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct Expected {
  std::string name;
  // Set by any line under the header that is neither blank nor a comment, even one without '='.
  bool has_content = false;
  std::vector<std::pair<std::string, std::string>> entries;  // key as written, final value
};

// The plain model of the parser: one Expected per header line, in file order, with repeated names
// kept as separate elements.
std::vector<Expected> ReadSections(std::string_view text) {
  std::string normal;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      normal += text[i];
    } else {
      normal += '\n';
      // CR LF gives one LF and a lone CR gives one too, so "a\r\r\nb" becomes "a", an empty line
      // and "b".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  std::vector<Expected> sections;
  size_t begin = 0;
  while (begin < normal.size()) {
    size_t end = normal.find('\n', begin);
    if (end == std::string::npos) end = normal.size();
    const std::string_view line = Trim(std::string_view(normal).substr(begin, end - begin));
    // For a last line without LF, end is the size, so begin passes it and the loop stops.
    begin = end + 1;
    if (line.empty() || line[0] == ';') continue;
    // The length test stops a lone "[" from matching. "[]" opens a section with an empty name, and
    // blanks inside the brackets stay in the name.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back({std::string(line.substr(1, line.size() - 2)), false, {}});
      continue;
    }
    // Lines before the first header belong to no section and are dropped.
    if (sections.empty()) continue;
    sections.back().has_content = true;
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    // One matching pair of quotes is removed after trimming, so blanks inside it survive; a lone
    // quote is too short and stays.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    sections.back().entries.emplace_back(Trim(line.substr(0, eq)), value);
  }
  return sections;
}

// The accessors on one key of the first section named `name`.
void CheckKey(const IniFile& ini, const IniFile::Section& got, const std::string& name,
              const std::string& key) {
  // Pointers are compared from here on, so a lookup that lands on another entry with equal text
  // still fails.
  const std::string_view* value = got.Find(key);
  CHECK(value != nullptr, key);
  CHECK(got.Find(Upper(key)) == value, key);
  for (const auto& entry : got.entries) {  // the first occurrence wins
    if (Lower(entry.key) == Lower(key)) {
      CHECK(value == &entry.value, key);
      break;
    }
  }
  const IniFile::Section* section = ini.FindSection(Upper(name));
  CHECK(section != nullptr && section->Find(key) == value, key);
}

void CheckRecord(const IniFile& ini, const IniFile::Section& got, const std::string& name) {
  const std::optional<vireod::Record> record = vireod::RecordFromIni(ini, name);
  // These sections must yield no record: an empty name, a name starting with ';', or nothing but
  // blanks and comments.
  if (name.empty() || name[0] == ';' || !got.has_content) {
    CHECK(!record, name);
    return;
  }
  CHECK(record && record->values.size() == vireod::kConfigFileFieldCount, name);
  CHECK(record->values[0] == name, name);
  // Field 0 is the section name, checked above; a field whose key is absent must be empty.
  for (size_t i = 1; i < vireod::kConfigFileFieldCount; ++i) {
    const std::string_view* value = got.Find(vireod::kWhoisFields[i].config_key);
    CHECK(record->values[i] == (value != nullptr ? *value : std::string_view()), name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IniFile ini = IniFile::Parse(std::string(text));
  const std::vector<Expected> expected = ReadSections(text);
  // Repeated headers count here as well, each as its own section.
  CHECK(ini.Sections().size() == expected.size(), text);

  // Also used after the loop, once complete, to tell which keys happen to be section names.
  std::set<std::string> names;  // lower-cased
  for (const Expected& want : expected) {
    const IniFile::Section* got = ini.FindSection(want.name);
    CHECK(got != nullptr, want.name);
    // With "[A]" then "[a]", the second lookup returns the first section, so only the lower-cased
    // names must agree.
    CHECK(Lower(got->name) == Lower(want.name), want.name);
    CHECK(ini.FindSection(Upper(want.name)) == got, want.name);
    if (!names.insert(Lower(want.name)).second) continue;  // a later duplicate: the first wins

    CHECK(got->name == want.name, want.name);
    CHECK(got->has_content == want.has_content, want.name);
    // Must hold before the loop below indexes both lists with the same i.
    CHECK(got->entries.size() == want.entries.size(), want.name);
    for (size_t i = 0; i < want.entries.size(); ++i) {
      const std::string_view key = got->entries[i].key, value = got->entries[i].value;
      CHECK(key == want.entries[i].first, key);
      CHECK(value == want.entries[i].second, value);
      CHECK(!HasLineEnd(key) && !HasLineEnd(value), value);
      CHECK(key.find('=') == std::string_view::npos && Trim(key) == key, key);
    }
    // Each check scans the section, so a few dozen keys keep the run fast.
    for (size_t i = 0; i < want.entries.size() && i < 64; ++i)
      CheckKey(ini, *got, want.name, want.entries[i].first);
    CheckRecord(ini, *got, want.name);
  }

  // Names that are no section are not found, whatever else they are.
  for (const Expected& want : expected)
    for (const auto& entry : want.entries)
      CHECK((ini.FindSection(entry.first) != nullptr) == (names.count(Lower(entry.first)) > 0),
            entry.first);
  return 0;
}
