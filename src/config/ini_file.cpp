#include "config/ini_file.h"

#include "config/whole_number.h"

namespace vireod {
namespace {

std::string_view Unquote(std::string_view value) {
  if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

const std::string_view* IniFile::Section::Find(std::string_view key) const {
  for (const auto& entry : entries)
    if (EqualsIgnoringAsciiCase(entry.key, key)) return &entry.value;
  return nullptr;
}

IniFile IniFile::Parse(std::string owned_text) {
  IniFile ini;
  ini.text_ = std::make_unique<const std::string>(std::move(owned_text));
  const std::string_view text = *ini.text_;
  Section* current = nullptr;
  size_t pos = 0;
  int line_number = 0;
  while (pos < text.size()) {
    ++line_number;
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = TrimBlanksAndControls(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (eol < text.size() && text[eol] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      ini.sections_.push_back(Section{line.substr(1, line.size() - 2), line_number, false, {}});
      current = &ini.sections_.back();
      ini.index_.emplace(current->name, ini.sections_.size() - 1);
      continue;
    }
    if (current == nullptr) continue;
    current->has_content = true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    current->entries.push_back(Entry{TrimBlanksAndControls(line.substr(0, eq)),
                                     Unquote(TrimBlanksAndControls(line.substr(eq + 1))),
                                     line_number});
  }
  return ini;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

const std::string_view* IniFile::FindValue(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  return s == nullptr ? nullptr : s->Find(key);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                const std::string& def) const {
  const std::string_view* value = FindValue(section, key);
  return value == nullptr ? def : std::string(*value);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::string_view* value = FindValue(section, key);
  if (value == nullptr || value->empty()) return def;
  return ParseWholeNumber(*value).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  const std::string_view* value = FindValue(section, key);
  if (value == nullptr || value->empty()) return def;
  return (*value)[0] == '1';
}

}  // namespace vireod
