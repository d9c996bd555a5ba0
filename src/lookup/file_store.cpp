#include "lookup/file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <unordered_map>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "config/file_text.h"

namespace vireod {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file's modification time as a time point, never later than `now` (anyone
// may set a future one); a time before 1970 is not known (the epoch).
std::chrono::system_clock::time_point ChangedAt(const timespec& modified, const timespec& now) {
  const timespec& at = modified.tv_sec > now.tv_sec ||
                               (modified.tv_sec == now.tv_sec && modified.tv_nsec > now.tv_nsec)
                           ? now
                           : modified;
  if (at.tv_sec < 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
}

// Records kept per parsed copy. Direct-mapped: a key takes the slot of its
// hash, and a key asked later that maps there takes it over, so the memo
// stays this size however many keys are asked.
constexpr size_t kMemoSlots = 512;

// Reads of a file that changes while it is read, before the last one is
// taken as it is.
constexpr int kReadAttempts = 3;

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
  const FileWatch::Status watch = watch_.Poll();
  std::shared_ptr<const IniFile> ini;
  if (FromCopy(watch, key, &lookup.record, &ini)) return lookup;
  if (!ini) ini = Current(watch.generation, &lookup.unreadable);
  if (ini) lookup.record = RecordOf(ini, key);
  return lookup;
}

bool ConfigFileStore::FromCopy(const FileWatch::Status& watch, std::string_view key,
                               std::shared_ptr<const Record>* record,
                               std::shared_ptr<const IniFile>* ini) {
  MutexLock lock(mutex_);
  if (!CopyAnswers(watch)) return false;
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

bool ConfigFileStore::CopyAnswers(const FileWatch::Status& watch) const {
  if (watch.generation == FileWatch::kUnknown || !cached_.ini) return false;
  // While a write is under way the file may hold part of it: the copy
  // answers until the write ends, even when the file changed after it was
  // read (a write closed and the next one begun before any lookup).
  return watch.generation == cached_.generation || watch.writing;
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
  // A copy replaced since the lookup took it: its time is gone, and the
  // lookup's own stands in.
  std::chrono::system_clock::time_point changed = std::chrono::system_clock::now();
  {
    MutexLock lock(mutex_);
    if (ini == cached_.ini) {
      const MemoSlot& slot = SlotOf(key);
      if (slot.used && slot.key == key) return slot.record;
      if (cached_.changed != std::chrono::system_clock::time_point{}) changed = cached_.changed;
    }
  }
  // Made without the lock: the parsed copy never changes.
  std::shared_ptr<const Record> record;
  if (std::optional<Record> found = RecordFromIni(*ini, key)) {
    found->data_as_of = changed;
    record = std::make_shared<const Record>(std::move(*found));
  }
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
  const FileWatch::Status watch = watch_.Poll();
  std::shared_ptr<const IniFile> ini;
  if (FromCopy(watch, key, &lookup->record, &ini)) return true;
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
    ini = Usable(seen, seen_at, watch.generation);
  }
  if (!ini) return false;
  lookup->record = RecordOf(ini, key);
  return true;
}

FileCopy ConfigFileStore::Copy() {
  FileCopy copy;
  const FileWatch::Status watch = watch_.Poll();
  {
    MutexLock lock(mutex_);
    if (CopyAnswers(watch)) {
      copy.ini = cached_.ini;
      return copy;
    }
  }
  copy.ini = Current(watch.generation, &copy.unreadable);
  return copy;
}

bool ConfigFileStore::TryCopy(FileCopy* copy) {
  *copy = FileCopy{};
  const FileWatch::Status watch = watch_.Poll();
  {
    MutexLock lock(mutex_);
    if (CopyAnswers(watch)) {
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
  copy->ini = Usable(seen, seen_at, watch.generation);
  return copy->ini != nullptr;
}

std::shared_ptr<const IniFile> ConfigFileStore::Current(uint64_t generation,
                                                        std::optional<std::string>* unreadable) {
  Clock::time_point seen_at = Clock::now();
  Signature seen;
  std::string reason;
  // Looks at the file; false when there is nothing to read.
  const auto look = [&] {
    seen_at = Clock::now();
    switch (Look(&seen, &reason)) {
      case Seen::kMissing:
        return false;
      case Seen::kUnreadable:
        *unreadable = std::move(reason);
        return false;
      case Seen::kFile:
        return true;
    }
    return false;
  };
  if (!look()) return nullptr;
  {
    MutexLock lock(mutex_);
    if (auto ini = Usable(seen, seen_at, generation)) return ini;
  }
  MutexLock reading(read_mutex_);
  std::shared_ptr<const IniFile> previous;
  std::chrono::system_clock::time_point previous_changed;
  {
    MutexLock lock(mutex_);
    // Read while this lookup waited?
    if (auto ini = Usable(seen, seen_at, generation)) return ini;
    previous = cached_.ini;
    previous_changed = cached_.changed;
  }

  for (int attempt = 1;; ++attempt) {
    const Clock::time_point read_at = Clock::now();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string text, error;
    bool unchanged = false, missing = false;
    // Through the watch's descriptor where it stands: an open of the file
    // would tell the watch of one more reader or writer. That descriptor
    // was opened earlier: whether the file may still be read is asked.
    UniqueFd file = watch_.DupFile();
    if (file && faccessat(AT_FDCWD, path_.c_str(), R_OK, AT_EACCESS) != 0) file.Reset();
    const std::string* before = previous ? &previous->Text() : nullptr;
    const bool read =
        file ? ReadOpenFileText(file.Get(), max_size_, &text, &error, before, &unchanged)
             : ReadFileText(path_, max_size_, &text, &error, before, &unchanged, &missing);
    if (!read) {
      // Gone since stat looked: no record. Otherwise (no read permission, an
      // I/O error, replaced by what is no regular file) the file cannot say.
      if (!missing) *unreadable = std::move(error);
      return nullptr;
    }
    // A file touched but not changed is not parsed again.
    std::shared_ptr<const IniFile> ini =
        unchanged ? previous : std::make_shared<const IniFile>(IniFile::Parse(std::move(text)));
    // Times as stat saw them before the read: if the file changed in
    // between, the next lookup sees another signature and reads it again.
    const bool trusted = ChangedMoreThanASecondBefore(seen.ctime, now);

    // The file may change before the event that says so is queued: a write
    // that began before the read ended shows in a Poll made after it. Where
    // the watch cannot tell, the file is taken as it was read.
    const FileWatch::Status after = watch_.Poll();
    const bool whole = after.generation == FileWatch::kUnknown ||
                       (after.generation == generation && !after.writing);
    {
      MutexLock lock(mutex_);
      ++stats_.reads;
      if (ini != previous) ++stats_.parses;
      if (whole || attempt == kReadAttempts || (after.writing && !previous)) {
        // The read began after the watch was polled, so the copy is current
        // for that generation whatever the times say. Caught being written
        // with no copy before it: the file as it is, until the write ends.
        stats_.loaded_time =
            static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
        Replace(Cached{seen, trusted, read_at, ini,
                       ini == previous ? previous_changed : ChangedAt(seen.mtime, now),
                       generation});
        return ini;
      }
    }
    // A write began meanwhile: the copy read before answers until it ends.
    if (after.writing) return previous;
    // Something else happened meanwhile (a write ended, an attribute
    // changed): the read may hold part of it. Once more.
    generation = after.generation;
    if (!look()) return nullptr;
  }
}

ConfigFileStore::Stats ConfigFileStore::GetStats() const {
  MutexLock lock(mutex_);
  Stats stats = stats_;
  stats.checks = checks_.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace vireod
