// The part of config/daemon_keys.h that reads values by their kind's rule.
#include <optional>
#include <string>

#include "config/daemon_keys.h"
#include "config/whole_number.h"

namespace vireod {

// Fills the value with the key's default first and replaces it only by text its kind accepts. A
// null entry means the key is absent; `given` stays false whenever the default is what remains.
KeyValue ReadKeyValue(const DaemonKey& key, const IniFile::Entry* entry, KeyReport& report) {
  KeyValue value;
  value.text = value.default_text = key.default_value;
  value.line = entry != nullptr ? entry->line : 0;
  const std::string_view written = entry != nullptr ? entry->value : std::string_view();
  const std::string name(key.name);
  switch (key.kind) {
    case KeyKind::kWholeNumber: {
      // The default passes through the same parser as written text; one it cannot read counts as
      // 0.
      value.number = value.default_number = ParseWholeNumber(key.default_value).value_or(0);
      // Empty is the default, without a word.
      if (written.empty()) break;
      const std::optional<int32_t> number = ParseWholeNumber(written);
      if (!number) {
        report.Warning("'" + name + "' is not a whole number: '" + std::string(written) +
                       "'; the default applies");
      } else if (*number < key.min || *number > key.max) {
        report.Warning("'" + name + "' is out of range: " + std::to_string(*number) + " (" +
                       std::to_string(key.min) + " to " + std::to_string(key.max) +
                       "); the default applies");
      } else {
        // Number, text and `given` change together, so a refused value leaves the default whole.
        value.number = *number;
        value.text = written;
        value.given = true;
      }
      break;
    }
    case KeyKind::kBoolean:
      value.flag = key.default_value.starts_with('1');
      if (written.empty()) break;
      if (written[0] != '0' && written[0] != '1')
        report.Warning("'" + name + " = " + std::string(written) +
                       "' is off: only a value that starts with 1 turns it on");
      // Only the first character decides: "10" is on, while "yes" is off with a warning, even
      // where the default is on.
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

// Runs each key's apply on its default, in table order, as though no key were written. With no
// entry, ReadKeyValue itself has nothing to warn about.
Settings DefaultSettings() {
  Settings settings;
  KeyReport silent(nullptr, 0);
  for (const DaemonKey& key : DaemonKeys())
    key.apply(settings, ReadKeyValue(key, nullptr, silent), silent);
  return settings;
}

std::string_view KindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::kWholeNumber:
      return "whole number";
    case KeyKind::kBoolean:
      return "Boolean";
    case KeyKind::kText:
      return "text";
    case KeyKind::kList:
      return "list";
    case KeyKind::kPath:
      return "path";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new kind is not handled.
  return "text";
}

}  // namespace vireod
