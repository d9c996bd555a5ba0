// The keys of the Daemon section, each declared once: name, kind, default,
// range, one line of help, and what its value does to the Settings. The
// reader (LoadDaemonSection) and its warnings, `vireod -t` and the test that
// checks the documentation all work from this one table.
//
// Immutable; may be read from any thread.
#pragma once

#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_file.h"
#include "config/settings.h"

namespace vireod {

// How a value is read. kText, kList and kPath read alike (the value as
// written, unquoted; present but empty is the empty text); they differ in
// what the documentation calls them.
enum class KeyKind {
  kWholeNumber,  // the whole-number rule; outside [min, max] the default applies
  kBoolean,      // true exactly when the value starts with '1'
  kText,
  kList,  // comma-separated items
  kPath,  // a file
};

// The value of one key as its kind reads it. Absent, empty (for numbers and
// Booleans) or not converting: the default, with `given` false.
struct KeyValue {
  std::string_view text;  // as written, or the default
  int32_t number = 0;     // kWholeNumber
  bool flag = false;      // kBoolean
  bool given = false;     // the file set it, to a value that converted
  int line = 0;           // where the key is; 0: absent
  // The row's default, for a row whose rule falls back to it.
  std::string_view default_text;
  int32_t default_number = 0;  // kWholeNumber
};

// Where a key's own problems go: reported at the key's line.
class KeyReport {
 public:
  KeyReport(std::vector<ConfigProblem>* problems, int line) : problems_(problems), line_(line) {}
  void Warning(std::string message) { Add(ConfigProblem::Severity::kWarning, std::move(message)); }
  void Error(std::string message) { Add(ConfigProblem::Severity::kError, std::move(message)); }

 private:
  void Add(ConfigProblem::Severity severity, std::string message) {
    if (problems_ != nullptr) problems_->push_back({line_, severity, std::move(message)});
  }
  std::vector<ConfigProblem>* problems_;
  int line_;
};

struct DaemonKey {
  std::string_view name;  // as the documentation spells it; matched ignoring ASCII case
  KeyKind kind = KeyKind::kText;
  std::string_view default_value;    // read by the kind's rule
  int32_t min = 0, max = INT32_MAX;  // kWholeNumber only
  std::string_view help;
  // Stores the value. Rows are applied in table order, so a row may use
  // what an earlier one stored (Bind uses Port). Reports what the kind's
  // rule cannot see (a list item that is no address range, an unreadable
  // password file).
  void (*apply)(Settings& settings, const KeyValue& value, KeyReport& report) = nullptr;
  // For `vireod -t` only, after every row is applied: what the start
  // itself finds only later, when it binds or starts RDAP. May be null.
  void (*check)(const Settings& settings, const KeyValue& value, KeyReport& report) = nullptr;
};

// Every key, in the order they are applied.
std::span<const DaemonKey> DaemonKeys();

// The row of `name` (ASCII case ignored), or null.
const DaemonKey* FindDaemonKey(std::string_view name);

// The value of `entry` (null: the key is absent) by the rule of the key's
// kind; a value that does not convert is reported as a warning.
KeyValue ReadKeyValue(const DaemonKey& key, const IniFile::Entry* entry, KeyReport& report);

// What a start without options and without a Daemon section runs with:
// every row applied, in order, to its absent key.
Settings DefaultSettings();

// The kind as the documentation names it: "whole number", "Boolean", ...
std::string_view KindName(KeyKind kind);

}  // namespace vireod
