#include "lookup/file_store.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <unordered_map>

#include "common/errno_text.h"
#include "config/file_text.h"

namespace vireod {
namespace {

// Kernel file times come from a coarse clock (and on some file systems have
// whole seconds): a file changed less than a second before it was read may
// change again without any visible difference in its times. Only the change
// time counts: anyone may set a modification time, even a future one.
bool ChangedMoreThanASecondBefore(const timespec& change, const timespec& now) {
  // Compared without arithmetic on the file's time, which may hold any value.
  const time_t a_second_before = now.tv_sec - 1;
  return change.tv_sec < a_second_before ||
         (change.tv_sec == a_second_before && change.tv_nsec < now.tv_nsec);
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Records kept per parsed copy. Direct-mapped: a key takes the slot of its
// hash, and a key asked later that maps there takes it over, so the memo
// stays this size however many keys are asked.
constexpr size_t kMemoSlots = 512;

}  // namespace

std::optional<Record> RecordFromIni(const IniFile& ini, std::string_view key) {
  if (key.empty() || key.front() == ';') return std::nullopt;
  const IniFile::Section* section = ini.FindSection(key);
  if (section == nullptr || !section->has_content) return std::nullopt;

  // One pass over the section's lines instead of a search per field; the
  // first occurrence of a key wins, as everywhere in the file.
  using FieldIndex = std::unordered_map<std::string_view, size_t, AsciiCaseInsensitiveHash,
                                        AsciiCaseInsensitiveEqual>;
  // The registry keys take the places after the fields.
  static constexpr size_t kHandle = kConfigFileFieldCount, kStatus = kConfigFileFieldCount + 1;
  static const FieldIndex field_of_key = [] {
    FieldIndex index;
    for (size_t i = 1; i < kConfigFileFieldCount; ++i) index.emplace(kWhoisFields[i].config_key, i);
    index.emplace(kHandleKey, kHandle);
    index.emplace(kStatusKey, kStatus);
    return index;
  }();
  std::array<const std::string_view*, kConfigFileFieldCount + 2> found{};
  for (const IniFile::Entry& entry : section->entries) {
    const auto field = field_of_key.find(entry.key);
    if (field != field_of_key.end() && found[field->second] == nullptr)
      found[field->second] = &entry.value;
  }

  Record record;
  record.source = Record::Source::kConfigFile;
  record.values.reserve(kConfigFileFieldCount);
  record.values.emplace_back(key);
  for (size_t i = 1; i < kConfigFileFieldCount; ++i)
    record.values.emplace_back(found[i] != nullptr ? *found[i] : std::string_view());
  if (found[kHandle] != nullptr || found[kStatus] != nullptr) {
    auto registry = std::make_shared<RegistryDomain>();
    if (found[kHandle] != nullptr) registry->handle = std::string(*found[kHandle]);
    if (found[kStatus] != nullptr) registry->status = SplitStatus(*found[kStatus]);
    record.registry = std::move(registry);
  }
  return record;
}

bool ConfigFileStore::Signature::operator==(const Signature& other) const {
  return dev == other.dev && ino == other.ino && size == other.size && mode == other.mode &&
         uid == other.uid && gid == other.gid && SameTime(mtime, other.mtime) &&
         SameTime(ctime, other.ctime);
}

ConfigFileStore::ConfigFileStore(std::string path, size_t max_size)
    : path_(std::move(path)), max_size_(max_size), watch_(path_) {}

FileLookup ConfigFileStore::Find(std::string_view key) {
  FileLookup lookup;
  const uint64_t generation = watch_.Poll();
  std::shared_ptr<const IniFile> ini;
  if (Unchanged(generation, key, &lookup.record, &ini)) return lookup;
  if (!ini) ini = Current(generation, &lookup.unreadable);
  if (ini) lookup.record = RecordOf(ini, key);
  return lookup;
}

bool ConfigFileStore::Unchanged(uint64_t generation, std::string_view key,
                                std::shared_ptr<const Record>* record,
                                std::shared_ptr<const IniFile>* ini) {
  MutexLock lock(mutex_);
  if (generation == FileWatch::kUnknown || generation != cached_.generation || !cached_.ini)
    return false;
  if (!memo_.empty()) {
    const MemoSlot& slot = SlotOf(key);
    if (slot.used && slot.key == key) {
      *record = slot.record;
      return true;
    }
  }
  *ini = cached_.ini;
  return false;
}

std::shared_ptr<const IniFile> ConfigFileStore::Usable(const Signature& seen,
                                                       Clock::time_point seen_at,
                                                       uint64_t generation) {
  // A copy whose times can be trusted, or one read after this lookup looked
  // at the file, shows the file at least as new as the lookup saw it. Read
  // permission needs no test of its own: a change of mode, owner or ACL
  // changes the change time too.
  if (cached_.ini && cached_.signature == seen && (cached_.trusted || cached_.read_at >= seen_at)) {
    // The watch's generation came before the look: the copy was current
    // then, and stays so while the generation does.
    if (generation != FileWatch::kUnknown && generation > cached_.generation)
      cached_.generation = generation;
    return cached_.ini;
  }
  return nullptr;
}

void ConfigFileStore::Replace(Cached cached) {
  if (cached.ini != cached_.ini) memo_.clear();
  cached_ = std::move(cached);
}

ConfigFileStore::MemoSlot& ConfigFileStore::SlotOf(std::string_view key) {
  if (memo_.empty()) memo_.resize(kMemoSlots);
  return memo_[std::hash<std::string_view>()(key) % kMemoSlots];
}

std::shared_ptr<const Record> ConfigFileStore::RecordOf(const std::shared_ptr<const IniFile>& ini,
                                                        std::string_view key) {
  {
    MutexLock lock(mutex_);
    if (ini == cached_.ini) {
      const MemoSlot& slot = SlotOf(key);
      if (slot.used && slot.key == key) return slot.record;
    }
  }
  // Made without the lock: the parsed copy never changes.
  std::shared_ptr<const Record> record;
  if (std::optional<Record> found = RecordFromIni(*ini, key))
    record = std::make_shared<const Record>(std::move(*found));
  MutexLock lock(mutex_);
  if (ini == cached_.ini) SlotOf(key) = MemoSlot{std::string(key), record, true};
  return record;
}

ConfigFileStore::Seen ConfigFileStore::Look(Signature* seen, std::string* reason) {
  checks_.fetch_add(1, std::memory_order_relaxed);
  struct stat st {};
  if (path_.empty()) return Seen::kMissing;
  if (stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Seen::kMissing;
    *reason = ErrnoText(errno);
    return Seen::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "Not a regular file";
    return Seen::kUnreadable;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_size_) {
    *reason = "Larger than " + std::to_string(max_size_) + " bytes";
    return Seen::kUnreadable;
  }
  *seen = Signature{st.st_dev, st.st_ino, st.st_size, st.st_mode,
                    st.st_uid, st.st_gid, st.st_mtim, st.st_ctim};
  return Seen::kFile;
}

bool ConfigFileStore::TryFind(std::string_view key, FileLookup* lookup) {
  *lookup = FileLookup{};
  // First the watch, then the look: whatever changes after the watch was
  // polled shows in the next poll's generation.
  const uint64_t generation = watch_.Poll();
  std::shared_ptr<const IniFile> ini;
  if (Unchanged(generation, key, &lookup->record, &ini)) return true;
  if (!ini) {
    const Clock::time_point seen_at = Clock::now();
    Signature seen;
    std::string reason;
    switch (Look(&seen, &reason)) {
      case Seen::kMissing:
        return true;
      case Seen::kUnreadable:
        lookup->unreadable = std::move(reason);
        return true;
      case Seen::kFile:
        break;
    }
    MutexLock lock(mutex_);
    ini = Usable(seen, seen_at, generation);
  }
  if (!ini) return false;
  lookup->record = RecordOf(ini, key);
  return true;
}

FileCopy ConfigFileStore::Copy() {
  FileCopy copy;
  const uint64_t generation = watch_.Poll();
  {
    MutexLock lock(mutex_);
    if (generation != FileWatch::kUnknown && generation == cached_.generation && cached_.ini) {
      copy.ini = cached_.ini;
      return copy;
    }
  }
  copy.ini = Current(generation, &copy.unreadable);
  return copy;
}

bool ConfigFileStore::TryCopy(FileCopy* copy) {
  *copy = FileCopy{};
  const uint64_t generation = watch_.Poll();
  {
    MutexLock lock(mutex_);
    if (generation != FileWatch::kUnknown && generation == cached_.generation && cached_.ini) {
      copy->ini = cached_.ini;
      return true;
    }
  }
  const Clock::time_point seen_at = Clock::now();
  Signature seen;
  std::string reason;
  switch (Look(&seen, &reason)) {
    case Seen::kMissing:
      return true;
    case Seen::kUnreadable:
      copy->unreadable = std::move(reason);
      return true;
    case Seen::kFile:
      break;
  }
  MutexLock lock(mutex_);
  copy->ini = Usable(seen, seen_at, generation);
  return copy->ini != nullptr;
}

std::shared_ptr<const IniFile> ConfigFileStore::Current(uint64_t generation,
                                                        std::optional<std::string>* unreadable) {
  const Clock::time_point seen_at = Clock::now();
  Signature seen;
  std::string reason;
  switch (Look(&seen, &reason)) {
    case Seen::kMissing:
      return nullptr;
    case Seen::kUnreadable:
      *unreadable = std::move(reason);
      return nullptr;
    case Seen::kFile:
      break;
  }
  {
    MutexLock lock(mutex_);
    if (auto ini = Usable(seen, seen_at, generation)) return ini;
  }
  MutexLock reading(read_mutex_);
  std::shared_ptr<const IniFile> previous;
  {
    MutexLock lock(mutex_);
    // Read while this lookup waited?
    if (auto ini = Usable(seen, seen_at, generation)) return ini;
    previous = cached_.ini;
  }

  const Clock::time_point read_at = Clock::now();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string text, error;
  bool unchanged = false, missing = false;
  if (!ReadFileText(path_, max_size_, &text, &error, previous ? &previous->Text() : nullptr,
                    &unchanged, &missing)) {
    // Gone since stat looked: no record. Otherwise (no read permission, an
    // I/O error, replaced by what is no regular file) the file cannot say.
    if (!missing) *unreadable = std::move(error);
    return nullptr;
  }
  // A file touched but not changed is not parsed again.
  std::shared_ptr<const IniFile> ini =
      unchanged ? previous : std::make_shared<const IniFile>(IniFile::Parse(std::move(text)));

  // Times as stat saw them before the read: if the file changed in between,
  // the next lookup sees another signature and reads it again. The read
  // began after the watch was polled, so the copy is current for that
  // generation whatever the times say.
  const bool trusted = ChangedMoreThanASecondBefore(seen.ctime, now);
  MutexLock lock(mutex_);
  ++stats_.reads;
  if (ini != previous) ++stats_.parses;
  Replace(Cached{seen, trusted, read_at, ini, generation});
  return ini;
}

ConfigFileStore::Stats ConfigFileStore::GetStats() const {
  MutexLock lock(mutex_);
  Stats stats = stats_;
  stats.checks = checks_.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace vireod
