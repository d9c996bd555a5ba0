#include "lookup/record_sections.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "common/text.h"
#include "lookup/record.h"

namespace vireod {
namespace {

using Severity = ConfigProblem::Severity;

// A slip of a key is at most this many edits from it.
constexpr size_t kSlip = 2;

// Every key a record reads: the fields' and the registry's.
std::vector<std::string_view> RecordKeys() {
  std::vector<std::string_view> keys;
  for (size_t i = 1; i < kConfigFileFieldCount; ++i) keys.push_back(kWhoisFields[i].config_key);
  keys.push_back(kHandleKey);
  keys.push_back(kStatusKey);
  return keys;
}

bool IsRecordKey(std::string_view key) {
  static const std::vector<std::string_view> keys = RecordKeys();
  for (const std::string_view known : keys)
    if (EqualsIgnoringAsciiCase(known, key)) return true;
  return false;
}

// "nsN" with N a number: the name server it names, else nullopt.
std::optional<unsigned long> NameServerNumber(std::string_view key) {
  if (key.size() < 3 || key.size() > 12 || AsciiLower(key[0]) != 'n' || AsciiLower(key[1]) != 's')
    return std::nullopt;
  unsigned long number = 0;
  for (const char c : key.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  return number;
}

// Why `key` is no record key, with the one it probably is.
std::string UnknownKey(std::string_view key, std::string_view section) {
  std::string text =
      "unknown key '" + std::string(key) + "' in record [" + std::string(section) + "]";
  if (NameServerNumber(key))
    return text + ": a record holds ten name servers, ns1 to ns10; the key is not read";
  std::string_view nearest;
  size_t best = kSlip + 1;
  static const std::vector<std::string_view> keys = RecordKeys();
  for (const std::string_view candidate : keys) {
    const size_t longer = std::max(candidate.size(), key.size());
    if (longer - std::min(candidate.size(), key.size()) > kSlip) continue;
    // On a tie, a key of the same contact (its first letter: r, a, t)
    // is the likelier slip: 'aCity' is the admin's 'arCity', not 'rCity'.
    const size_t distance = AsciiEditDistance(key, candidate);
    const bool same_contact = !key.empty() && AsciiLower(key[0]) == AsciiLower(candidate[0]);
    if (distance > kSlip) continue;
    if (distance < best ||
        (distance == best && same_contact && AsciiLower(nearest[0]) != AsciiLower(key[0]))) {
      best = distance;
      nearest = candidate;
    }
  }
  if (!nearest.empty()) return text + "; did you mean '" + std::string(nearest) + "'?";
  return text + "; the key is not read";
}

void ReportKeys(const IniFile::Section& section, std::vector<ConfigProblem>* problems) {
  std::unordered_map<std::string_view, int, AsciiCaseInsensitiveHash, AsciiCaseInsensitiveEqual>
      first_line;
  for (const IniFile::Entry& entry : section.entries) {
    if (!IsRecordKey(entry.key)) {
      problems->push_back({entry.line, Severity::kWarning, UnknownKey(entry.key, section.name)});
      continue;
    }
    const auto [first, inserted] = first_line.emplace(entry.key, entry.line);
    if (!inserted)
      problems->push_back({entry.line, Severity::kWarning,
                           "'" + std::string(entry.key) + "' given again in record [" +
                               std::string(section.name) + "]; line " +
                               std::to_string(first->second) + " counts"});
  }
}

}  // namespace

void ReportRecordSections(const IniFile& ini, std::vector<ConfigProblem>* problems) {
  for (const IniFile::Section& section : ini.Sections()) {
    const IniFile::Section* first = ini.FindSection(section.name);
    if (first != &section) {
      problems->push_back({section.line, Severity::kWarning,
                           "section [" + std::string(section.name) + "] given again; line " +
                               std::to_string(first->line) + " counts, this one is not read"});
      continue;
    }
    if (EqualsIgnoringAsciiCase(section.name, "Daemon") || MisnamedDaemonKey(section) != nullptr)
      continue;
    ReportKeys(section, problems);
  }
}

}  // namespace vireod
