/*
 * Turns the Daemon section of the configuration file into settings, collecting problems as it
 * goes. A load reads and parses the text, looks for unknown, repeated and misplaced keys, then
 * converts each key of the table by its kind and hands the result to that key's apply function; a
 * check run adds the per-key checks once the values are in place. The early read of AppendLog goes
 * through the same conversion, so it follows the same rule. Nothing is kept between calls.
 */
#include "config/settings.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/errno_text.h"
#include "common/text.h"
#include "config/daemon_keys.h"
#include "config/file_text.h"
#include "config/ini_file.h"
#include "config/whole_number.h"

namespace vireod {

bool FileIsReadable(const std::string& path) {
  // A failed access call leaves its reason in errno, which LoadDaemonSection turns into text. An
  // empty path makes no call, so errno then says nothing about it.
  return !path.empty() && access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK) == 0;
}

std::optional<std::string> ContactUri(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Only printable ASCII without blanks passes, so an address with UTF-8 letters gives nullopt.
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\')
      return std::nullopt;
  }
  for (const std::string_view scheme : {"https://", "http://", "mailto:"}) {
    if (text.size() > scheme.size() &&
        EqualsIgnoringAsciiCase(text.substr(0, scheme.size()), scheme))
      return std::string(text);
  }
  // user@host: one '@', something on either side, a dot in the host.
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view host = text.substr(at + 1);
  if (host.find('.') == std::string_view::npos || host.front() == '.' || host.back() == '.' ||
      text.find(':') != std::string_view::npos || text.find('/') != std::string_view::npos)
    return std::nullopt;
  return "mailto:" + std::string(text);
}

std::string ProblemText(const std::string& path, const ConfigProblem& problem) {
  std::string text = path;
  if (problem.line > 0) text += ":" + std::to_string(problem.line);
  text += problem.severity == ConfigProblem::Severity::kError ? ": error: " : ": warning: ";
  text += problem.message;
  return text;
}

namespace {

// The first entry of `key` in the section (the first occurrence wins).
const IniFile::Entry* FindEntry(const IniFile::Section* section, std::string_view key) {
  // A file without the section is treated like one without the key, so callers pass the result of
  // FindSection as it is.
  if (section == nullptr) return nullptr;
  for (const IniFile::Entry& entry : section->entries)
    if (EqualsIgnoringAsciiCase(entry.key, key)) return &entry;
  return nullptr;
}

// Keys the table does not know, and keys given again.
void ReportUnknownAndRepeated(const IniFile::Section& section,
                              std::vector<ConfigProblem>* problems) {
  for (const IniFile::Entry& entry : section.entries) {
    KeyReport report(problems, entry.line);
    if (FindDaemonKey(entry.key) == nullptr) {
      report.Warning("unknown key '" + std::string(entry.key) + "' in section [Daemon]");
      continue;
    }
    const IniFile::Entry* first = FindEntry(&section, entry.key);
    if (first != &entry)
      report.Warning("'" + std::string(entry.key) + "' given again; line " +
                     std::to_string(first->line) + " counts");
  }
}

// Reported as errors by the check, as warnings by the start, which goes on
// as it always did. True when there is one.
bool ReportMisnamedSections(const IniFile& ini, LoadPurpose purpose,
                            std::vector<ConfigProblem>* problems) {
  bool found = false;
  for (const IniFile::Section& section : ini.Sections()) {
    const IniFile::Entry* daemon_key = MisnamedDaemonKey(section);
    if (daemon_key == nullptr) continue;
    problems->push_back({section.line,
                         purpose == LoadPurpose::kCheck ? ConfigProblem::Severity::kError
                                                        : ConfigProblem::Severity::kWarning,
                         "section [" + std::string(section.name) +
                             "] is a domain record, yet holds '" + std::string(daemon_key->key) +
                             "': did you mean [Daemon]?"});
    found = true;
  }
  // Lets LoadDaemonSection leave out its warning about a missing section when a misnamed one
  // explains it.
  return found;
}

// The value of `entry` (null: the key is absent) by the rule of its kind.
KeyValue ReadValue(const DaemonKey& key, const IniFile::Entry* entry, KeyReport& report) {
  KeyValue value;
  value.text = key.default_value;
  value.line = entry != nullptr ? entry->line : 0;
  // Absent and empty look alike here; the text kinds tell them apart by testing entry itself.
  const std::string_view written = entry != nullptr ? entry->value : std::string_view();
  const std::string name(key.name);
  switch (key.kind) {
    case KeyKind::kWholeNumber: {
      value.number = ParseWholeNumber(key.default_value).value_or(0);
      // Empty is the default, without a word.
      if (written.empty()) break;
      const std::optional<int32_t> number = ParseWholeNumber(written);
      if (!number) {
        report.Warning("'" + name + "' is not a whole number: '" + std::string(written) +
                       "'; the default applies");
      } else if (*number < key.min || *number > key.max) {
        // Out of range is not clamped: with a range of 0 to 10, 11 gives the default, not 10.
        report.Warning("'" + name + "' is out of range: " + std::to_string(*number) + " (" +
                       std::to_string(key.min) + " to " + std::to_string(key.max) +
                       "); the default applies");
      } else {
        // These three change together, so a rejected value leaves the default in number and text,
        // and given false.
        value.number = *number;
        value.text = written;
        value.given = true;
      }
      break;
    }
    case KeyKind::kBoolean:
      value.flag = key.default_value.starts_with('1');
      if (written.empty()) break;
      // Unlike a bad number, a bad boolean does not fall back to the default: "yes" warns and
      // gives false even where the default is 1, while "10" is true without a warning.
      if (written[0] != '0' && written[0] != '1')
        report.Warning("'" + name + " = " + std::string(written) +
                       "' is off: only a value that starts with 1 turns it on");
      value.flag = written[0] == '1';
      value.text = written;
      value.given = true;
      break;
    case KeyKind::kText:
    case KeyKind::kList:
    case KeyKind::kPath:
      // Present, even empty: its value.
      if (entry != nullptr) {
        value.text = written;
        value.given = true;
      }
      break;
  }
  return value;
}

bool ReadIni(const std::string& path, std::optional<IniFile>* ini, std::string* error) {
  std::string text;
  // The limit is the built-in one, since max_config_size is known only once this file has been
  // read.
  if (!ReadFileText(path, kDefaultMaxConfigSize, &text, error)) return false;
  ini->emplace(IniFile::Parse(std::move(text)));
  return true;
}

}  // namespace

const IniFile::Entry* MisnamedDaemonKey(const IniFile::Section& section) {
  constexpr std::string_view kDaemon = "Daemon";
  // Cheap first: most files hold thousands of records with longer names.
  if (section.name.size() + 2 < kDaemon.size() || section.name.size() > kDaemon.size() + 2)
    return nullptr;
  const size_t distance = AsciiEditDistance(section.name, kDaemon);
  // Distance 0 is the name itself, not a slip of it.
  if (distance == 0 || distance > 2) return nullptr;
  for (const IniFile::Entry& entry : section.entries)
    if (FindDaemonKey(entry.key) != nullptr) return &entry;
  return nullptr;
}

bool LoadDaemonSection(Settings& settings, std::string* error, std::vector<ConfigProblem>* problems,
                       LoadPurpose purpose) {
  if (!FileIsReadable(settings.config_path)) {
    *error = settings.config_path.empty() ? "No such file or directory" : ErrnoText(errno);
    return false;
  }
  std::optional<IniFile> ini;
  if (!ReadIni(settings.config_path, &ini, error)) return false;
  // From here on, false with an empty *error means the problem list holds an error; the two
  // returns above leave settings untouched.
  error->clear();
  const IniFile::Section* daemon = ini->FindSection("Daemon");

  std::vector<ConfigProblem> found;
  if (daemon != nullptr) ReportUnknownAndRepeated(*daemon, &found);
  const bool misnamed = ReportMisnamedSections(*ini, purpose, &found);
  const std::span<const DaemonKey> keys = DaemonKeys();
  // Kept in table order, so values[i] belongs to keys[i] in the check loop.
  std::vector<KeyValue> values;
  values.reserve(keys.size());
  for (const DaemonKey& key : keys) {
    // Absent keys go through too: apply then gets the default, with given false.
    const IniFile::Entry* entry = FindEntry(daemon, key.name);
    KeyReport report(&found, entry != nullptr ? entry->line : 0);
    values.push_back(ReadValue(key, entry, report));
    key.apply(settings, values.back(), report);
  }
  if (purpose == LoadPurpose::kCheck) {
    // Valid, yet rarely meant: the start says nothing.
    if (daemon == nullptr && !misnamed)
      found.push_back({0, ConfigProblem::Severity::kWarning,
                       "no section [Daemon]: every key has its default (WHOIS on 0.0.0.0:" +
                           std::to_string(settings.port) + ", no database)"});
    // Runs after all keys are applied, so a check sees the final settings, not just those of the
    // keys before it.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].check == nullptr) continue;
      KeyReport report(&found, values[i].line);
      keys[i].check(settings, values[i], report);
    }
  }

  // The passes above walk the file or the table separately, so line order has to be restored.
  // Problems without a line (0) come first, and those on one line stay in the order found.
  std::stable_sort(found.begin(), found.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
  const bool failed = std::any_of(found.begin(), found.end(), [](const ConfigProblem& problem) {
    return problem.severity == ConfigProblem::Severity::kError;
  });
  // Appends, so earlier entries in the caller's list stay. The keys have been applied to settings
  // by now, even when the result is false.
  if (problems != nullptr) problems->insert(problems->end(), found.begin(), found.end());
  return !failed;
}

bool ReadAppendLog(const std::string& config_path) {
  std::optional<IniFile> ini;
  std::string error;
  if (config_path.empty() || !ReadIni(config_path, &ini, &error)) return false;
  // The table has to go on declaring AppendLog, because key is dereferenced right below.
  const DaemonKey* key = FindDaemonKey("AppendLog");
  KeyReport silent(nullptr, 0);
  return ReadValue(*key, FindEntry(ini->FindSection("Daemon"), key->name), silent).flag;
}

}  // namespace vireod
