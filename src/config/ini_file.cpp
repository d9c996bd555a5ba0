#include "config/ini_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/whole_number.h"

namespace vireod {
namespace {

bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string_view Unquote(std::string_view value) {
  if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

size_t AsciiCaseInsensitiveHash::operator()(std::string_view text) const {
  size_t hash = 14695981039346656037ULL;  // FNV-1a
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(AsciiLowerChar(c))) * 1099511628211ULL;
  return hash;
}

bool AsciiCaseInsensitiveEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  return true;
}

std::string_view TrimControls(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsControlOrBlank(text[begin])) ++begin;
  while (end > begin && IsControlOrBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

const std::string_view* TIniFile::Section::Find(std::string_view key) const {
  const AsciiCaseInsensitiveEqual equal;
  for (const auto& entry : entries)
    if (equal(entry.first, key)) return &entry.second;
  return nullptr;
}

TIniFile TIniFile::Parse(std::string owned_text) {
  TIniFile ini;
  ini.text_ = std::make_unique<const std::string>(std::move(owned_text));
  const std::string_view text = *ini.text_;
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
      ini.sections_.push_back(Section{line.substr(1, line.size() - 2), false, {}});
      current = &ini.sections_.back();
      ini.index_.emplace(current->name, ini.sections_.size() - 1);
      continue;
    }
    if (current == nullptr) continue;
    current->has_content = true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    current->entries.emplace_back(TrimControls(line.substr(0, eq)),
                                  Unquote(TrimControls(line.substr(eq + 1))));
  }
  return ini;
}

std::string TIniFile::ReadWholeFile(const std::string& path) {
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
  // Straight into the string: a large stack buffer would cost the
  // connection thread that reads the file a stack page it must give back.
  struct stat st{};
  size_t length = 0;
  std::string text(fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096,
                   '\0');
  for (;;) {
    if (length == text.size()) text.resize(2 * text.size());
    ssize_t n = read(fd, text.data() + length, text.size() - length);
    if (n > 0) {
      length += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      close(fd);
      throw fail(error);
    }
  }
  text.resize(length);
  close(fd);
  return text;
}

TIniFile TIniFile::Load(const std::string& path) { return Parse(ReadWholeFile(path)); }

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

const std::string_view* TIniFile::FindValue(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  return s == nullptr ? nullptr : s->Find(key);
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const std::string_view* value = FindValue(section, key);
  return value == nullptr ? def : std::string(*value);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::string_view* value = FindValue(section, key);
  if (value == nullptr || value->empty()) return def;
  return ParseWholeNumber(*value).value_or(def);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  const std::string_view* value = FindValue(section, key);
  if (value == nullptr || value->empty()) return def;
  return (*value)[0] == '1';
}

}  // namespace vireod
