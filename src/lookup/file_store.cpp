#include "lookup/file_store.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace vireod {
namespace {

// Kernel file times come from a coarse clock (and on some file systems have
// whole seconds): a file changed less than this long before it was read may
// change again without any visible difference in its times.
constexpr long long kUntrustedWindowNs = 1'000'000'000LL;

long long Nanos(long sec, long nsec) {
  return static_cast<long long>(sec) * 1'000'000'000LL + nsec;
}

}  // namespace

std::optional<Record> RecordFromIni(const IniFile& ini, std::string_view key) {
  if (key.empty() || key.front() == ';') return std::nullopt;
  const IniFile::Section* section = ini.FindSection(key);
  if (section == nullptr || !section->has_content) return std::nullopt;

  // One pass over the section's lines instead of a search per field; the
  // first occurrence of a key wins, as everywhere in the file.
  using FieldIndex = std::unordered_map<std::string_view, size_t, AsciiCaseInsensitiveHash,
                                        AsciiCaseInsensitiveEqual>;
  static const FieldIndex field_of_key = [] {
    FieldIndex index;
    for (size_t i = 1; i < kConfigFileFieldCount; ++i) index.emplace(kWhoisFields[i].config_key, i);
    return index;
  }();
  std::array<const std::string_view*, kConfigFileFieldCount> found{};
  for (const auto& [entry_key, value] : section->entries) {
    const auto field = field_of_key.find(entry_key);
    if (field != field_of_key.end() && found[field->second] == nullptr)
      found[field->second] = &value;
  }

  Record record;
  record.source = Record::Source::kConfigFile;
  record.values.reserve(kConfigFileFieldCount);
  record.values.emplace_back(key);
  for (size_t i = 1; i < kConfigFileFieldCount; ++i)
    record.values.emplace_back(found[i] != nullptr ? *found[i] : std::string_view());
  return record;
}

std::optional<Record> ConfigFileStore::Find(const std::string& path, std::string_view key) {
  const Clock::time_point seen_at = Clock::now();
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
    return std::nullopt;
  const Signature seen{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  const std::shared_ptr<const IniFile> ini = Parsed(path, seen, seen_at);
  return RecordFromIni(*ini, key);
}

std::shared_ptr<const IniFile> ConfigFileStore::Usable(const std::string& path,
                                                       const Signature& seen,
                                                       Clock::time_point seen_at) {
  // A copy whose times can be trusted, or one read after this lookup looked
  // at the file, shows the file at least as new as the lookup saw it.
  if (cached_.ini && cached_.path == path && cached_.signature == seen &&
      (cached_.trusted || cached_.read_at >= seen_at))
    return cached_.ini;
  return nullptr;
}

std::shared_ptr<const IniFile> ConfigFileStore::Parsed(const std::string& path,
                                                       const Signature& seen,
                                                       Clock::time_point seen_at) {
  {
    MutexLock lock(mutex_);
    if (auto ini = Usable(path, seen, seen_at)) return ini;
  }
  MutexLock reading(read_mutex_);
  std::shared_ptr<const IniFile> previous;
  {
    MutexLock lock(mutex_);
    if (auto ini = Usable(path, seen, seen_at)) return ini;  // read while this lookup waited
    if (cached_.path == path) previous = cached_.ini;
  }

  const Clock::time_point read_at = Clock::now();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string text = IniFile::ReadWholeFile(path);
  // A file touched but not changed is not parsed again.
  std::shared_ptr<const IniFile> ini =
      previous && previous->Text() == text
          ? previous
          : std::make_shared<const IniFile>(IniFile::Parse(std::move(text)));

  // Times as stat saw them before the read: if the file changed in between,
  // the next lookup sees another signature and reads it again.
  const long long newest =
      std::max(Nanos(seen.mtime_sec, seen.mtime_nsec), Nanos(seen.ctime_sec, seen.ctime_nsec));
  const bool trusted = Nanos(now.tv_sec, now.tv_nsec) - newest > kUntrustedWindowNs;

  MutexLock lock(mutex_);
  ++stats_.reads;
  if (ini != previous) ++stats_.parses;
  cached_ = Cached{path, seen, trusted, read_at, ini};
  return ini;
}

ConfigFileStore::Stats ConfigFileStore::StatsForTesting() const {
  MutexLock lock(mutex_);
  return stats_;
}

}  // namespace vireod
