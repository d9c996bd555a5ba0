/*
 * Parses INI text in one pass into sections of entries, then finds sections through a hash index
 * and keys by a linear search. The names, keys and values are views into the text that Parse takes
 * over.
 */
#include "config/ini_file.h"

namespace vireod {
namespace {

std::string_view Unquote(std::string_view value) {
  // The size test keeps a lone quote from counting as both ends of a pair; two quotes alone give
  // an empty value.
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
    // CR LF is stepped over as one line end; otherwise it would count as two lines and shift the
    // later line numbers.
    if (eol < text.size() && text[eol] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      ini.sections_.push_back(Section{line.substr(1, line.size() - 2), line_number, false, {}});
      // Taken anew after each push_back, which may move the sections and leave an older pointer
      // dangling.
      current = &ini.sections_.back();
      // emplace leaves a name already present alone, so the first section of that name stays the
      // one found.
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

}  // namespace vireod
