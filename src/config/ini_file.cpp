#include "config/ini_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "config/whole_number.h"

namespace vireod {
namespace {

bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string_view Unquote(std::string_view value) {
  if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

bool EqualsAsciiLower(std::string_view lower, std::string_view other) {
  if (lower.size() != other.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = other[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (lower[i] != c) return false;
  }
  return true;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return lower;
}

std::string_view TrimControls(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsControlOrBlank(text[begin])) ++begin;
  while (end > begin && IsControlOrBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

const std::string* TIniFile::Section::Find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (EqualsAsciiLower(k, key)) return &v;
  return nullptr;
}

TIniFile TIniFile::Parse(std::string_view text) {
  TIniFile ini;
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = TrimControls(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (eol < text.size() && text[eol] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      ini.sections_.push_back(Section{std::string(line.substr(1, line.size() - 2)), false, {}});
      current = &ini.sections_.back();
      ini.index_.emplace(AsciiLower(current->name), ini.sections_.size() - 1);
      continue;
    }
    if (current == nullptr) continue;
    current->has_content = true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    current->entries.emplace_back(AsciiLower(TrimControls(line.substr(0, eq))),
                                  std::string(Unquote(TrimControls(line.substr(eq + 1)))));
  }
  return ini;
}

TIniFile TIniFile::Load(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  auto fail = [&path](int error) {
    char buffer[256];
    return EConfigReadError("Unable to read configuration file \"" + path +
                            "\": " + strerror_r(error, buffer, sizeof buffer));
  };
  if (fd < 0) throw fail(errno);
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      close(fd);
      throw fail(error);
    }
  }
  close(fd);
  return Parse(text);
}

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
  auto it = index_.find(AsciiLower(name));
  return it == index_.end() ? nullptr : &sections_[it->second];
}

const std::string* TIniFile::FindValue(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  return s == nullptr ? nullptr : s->Find(key);
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const std::string* value = FindValue(section, key);
  return value == nullptr ? def : *value;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::string* value = FindValue(section, key);
  if (value == nullptr || value->empty()) return def;
  return ParseWholeNumber(*value).value_or(def);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  const std::string* value = FindValue(section, key);
  if (value == nullptr || value->empty()) return def;
  return (*value)[0] == '1';
}

}  // namespace vireod
