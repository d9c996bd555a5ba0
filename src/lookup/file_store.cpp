#include "lookup/file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace vireod {
namespace {

// Kernel file times come from a coarse clock; a file changed less than this
// long before it was read may change again without any visible difference.
constexpr long kRacyWindowNs = 1'000'000'000L;

long long Nanos(long sec, long nsec) { return static_cast<long long>(sec) * 1'000'000'000LL + nsec; }

}  // namespace

std::optional<TRecord> RecordFromIni(const TIniFile& ini, std::string_view key) {
  if (key.empty() || key.front() == ';') return std::nullopt;
  const TIniFile::Section* section = ini.FindSection(key);
  if (section == nullptr || !section->has_content) return std::nullopt;

  TRecord record;
  record.source = TRecord::Source::kConfigFile;
  record.values.reserve(kConfigFileFieldCount);
  record.values.emplace_back(key);
  for (size_t i = 1; i < kConfigFileFieldCount; ++i) {
    const std::string* value = section->Find(kWhoisFields[i].config_key);
    record.values.push_back(value != nullptr ? *value : std::string());
  }
  return record;
}

std::optional<TRecord> TConfigFileStore::Find(const std::string& path, std::string_view key) {
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
    return std::nullopt;
  const Signature seen{st.st_dev,          st.st_ino,         st.st_size,
                       st.st_mtim.tv_sec,  st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec};
  const std::shared_ptr<const TIniFile> ini = Parsed(path, seen);
  return RecordFromIni(*ini, key);
}

std::shared_ptr<const TIniFile> TConfigFileStore::Parsed(const std::string& path,
                                                         const Signature& seen) {
  {
    MutexLock lock(mutex_);
    if (cached_.ini && cached_.trusted && cached_.path == path && cached_.signature == seen)
      return cached_.ini;
  }

  // Parse outside the lock: a large file must not stall lookups that only
  // need the copy already cached.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  auto ini = std::make_shared<const TIniFile>(TIniFile::Load(path));

  // Times of the file as stat saw it before the read: if the file changed
  // in between, the next lookup sees another signature and reads it again.
  const long long newest = std::max(Nanos(seen.mtime_sec, seen.mtime_nsec),
                                    Nanos(seen.ctime_sec, seen.ctime_nsec));
  const bool trusted = Nanos(now.tv_sec, now.tv_nsec) - newest > kRacyWindowNs;

  MutexLock lock(mutex_);
  cached_ = Cached{path, seen, trusted, ini};
  return ini;
}

}  // namespace vireod
