#include "config/ini_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errno_text.h"
#include "common/unique_fd.h"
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
    if (EqualsIgnoringAsciiCase(entry.first, key)) return &entry.second;
  return nullptr;
}

IniFile IniFile::Parse(std::string owned_text) {
  IniFile ini;
  ini.text_ = std::make_unique<const std::string>(std::move(owned_text));
  const std::string_view text = *ini.text_;
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = TrimBlanksAndControls(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (eol < text.size() && text[eol] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      ini.sections_.push_back(Section{line.substr(1, line.size() - 2), false, {}});
      current = &ini.sections_.back();
      ini.index_.emplace(current->name, ini.sections_.size() - 1);
      continue;
    }
    if (current == nullptr) continue;
    current->has_content = true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    current->entries.emplace_back(TrimBlanksAndControls(line.substr(0, eq)),
                                  Unquote(TrimBlanksAndControls(line.substr(eq + 1))));
  }
  return ini;
}

std::string IniFile::ReadWholeFile(const std::string& path) {
  auto fail = [&path](int error) {
    return ConfigReadError("Unable to read configuration file \"" + path +
                           "\": " + ErrnoText(error));
  };
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw fail(errno);
  const UniqueFd file(fd);
  // Straight into the string: a large stack buffer would cost the thread
  // that reads the file a stack page it must give back.
  struct stat st {};
  size_t length = 0;
  std::string text(
      fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
  for (;;) {
    if (length == text.size()) text.resize(2 * text.size());
    const ssize_t n = read(fd, text.data() + length, text.size() - length);
    if (n > 0) {
      length += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw fail(errno);
    }
  }
  text.resize(length);
  return text;
}

IniFile IniFile::Load(const std::string& path) { return Parse(ReadWholeFile(path)); }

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
