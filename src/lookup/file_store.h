// Records kept as domain sections of the configuration file.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_watch.h"
#include "common/mutex.h"
#include "config/ini_file.h"
#include "lookup/record.h"

namespace vireod {

// The record of `key` in a parsed file: the first section named `key`
// (ASCII case ignored) with at least one non-comment line gives field 1 =
// `key` and fields 2-56 = its values (missing keys empty). An empty key, or
// one starting with ';', names no section.
std::optional<Record> RecordFromIni(const IniFile& ini, std::string_view key);

// What the configuration file says about a key: its record or none, and
// whether the file could be read at all. A file that does not exist holds
// no record; one that exists but cannot be read (permission, an I/O error,
// no regular file, larger than the size limit) is `unreadable`, and then a
// key without a record may still have one there.
struct FileLookup {
  std::shared_ptr<const Record> record;   // shared with the store's memo
  std::optional<std::string> unreadable;  // why, when the file could not be read
};

// The parsed configuration file as a lookup sees it: nullptr when the file
// is missing, or unreadable (then `unreadable` says why).
struct FileCopy {
  std::shared_ptr<const IniFile> ini;
  std::optional<std::string> unreadable;
};

// Finds records in the configuration file as it is at the moment of the
// lookup: a change to the file, its removal or the loss of read permission
// is seen by the very next call. Nothing ever waits on whatever sits at the
// path (a FIFO, a device, a directory), and a file is read no further than
// the size limit.
//
// The file is watched with inotify (FileWatch): while nothing happened to
// it since its parsed copy was last found current, a lookup uses that copy
// without looking at the file at all. Where inotify cannot tell (see
// FileWatch: a network file system, a symbolic link in the path, a missing
// file, ...) and after every change, the lookup looks at the file (stat):
// the parsed copy is used again while the file's device, inode, size, mode,
// owner and nanosecond modification and change times are unchanged. File
// times come from a coarse clock, so a copy read less than a second after
// the file's last change proves nothing: then the file is read again and
// parsed only if its bytes differ. Concurrent lookups share one read: a
// lookup waits for a read that began after it looked at the file instead of
// starting its own.
//
// A file is not taken half written: while the watch says that a write to
// it is under way (written in place, or created anew, and not closed yet),
// lookups answer from the copy read before, and the change shows once the
// write ends (see FileWatch). A read is checked with the watch once it is
// done: when a write began before it ended, the copy read before answers.
// That copy is the last one read, which may be older than the file just
// before the write (no lookup came in between), or than a removal or loss
// of read permission that lookups saw meanwhile; with none (the first
// lookup comes while the file is written) the file is read as it is, and
// that copy answers until the write ends. The file is read through the
// watch's descriptor (FileWatch::DupFile) where the watch stands.
//
// Each record found carries the time the copy's bytes last changed (the
// file's modification time when it was read, never later than the read;
// kept while reads find the same bytes) as its data_as_of.
//
// The record made for a key is kept with the parsed copy (a bounded memo,
// emptied when another copy replaces it) and shared with the lookups that
// find it, so a key asked again costs neither a search through the file
// nor a copy of its record.
//
// Thread safe.
class ConfigFileStore {
 public:
  ConfigFileStore(std::string path, size_t max_size);

  FileLookup Find(std::string_view key) EXCLUDES(mutex_, read_mutex_);
  // Find without reading the file: false when it would have to be read
  // first (it changed, or was never read), which may take long; otherwise
  // *lookup is what Find would give.
  bool TryFind(std::string_view key, FileLookup* lookup) EXCLUDES(mutex_);

  // The parsed file as Find would see it now, for what looks at every
  // record (a search). TryCopy: false when the file would have to be read
  // first.
  FileCopy Copy() EXCLUDES(mutex_, read_mutex_);
  bool TryCopy(FileCopy* copy) EXCLUDES(mutex_);

  // How often the file was read, and how often parsed (a read that found
  // the same bytes as before is not parsed again); how often a lookup had
  // to look at it (stat) because inotify could not say it was unchanged;
  // when the copy in use was read (its last read), in seconds since the
  // epoch, 0 before the first.
  struct Stats {
    size_t reads = 0;
    size_t parses = 0;
    size_t checks = 0;
    double loaded_time = 0;
  };
  Stats GetStats() const EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Signature {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Signature& other) const;
  };
  struct Cached {
    Signature signature;
    bool trusted = false;       // the file's change time is old enough to rely on
    Clock::time_point read_at;  // when the read that produced `ini` began
    std::shared_ptr<const IniFile> ini;
    // When the bytes of `ini` last changed; the epoch when not known.
    std::chrono::system_clock::time_point changed;
    // The watch's generation when `ini` was last found current; while
    // FileWatch::Poll still returns it, the file has not changed since.
    uint64_t generation = FileWatch::kUnknown;
  };
  // A key's record (or its absence) in the cached copy.
  struct MemoSlot {
    std::string key;
    std::shared_ptr<const Record> record;  // nullptr: the key has none
    bool used = false;
  };

  // What stat shows at the path.
  enum class Seen { kFile, kMissing, kUnreadable };
  // The file's signature when it is a regular file within the limit; why
  // not in *reason when it is unreadable.
  Seen Look(Signature* seen, std::string* reason);
  // The parsed file; nullptr when it is missing, or unreadable (*reason).
  // `generation`: FileWatch::Poll's before the lookup looked at the file.
  std::shared_ptr<const IniFile> Current(uint64_t generation, std::optional<std::string>* reason)
      EXCLUDES(mutex_, read_mutex_);
  std::shared_ptr<const IniFile> Usable(const Signature& seen, Clock::time_point seen_at,
                                        uint64_t generation) REQUIRES(mutex_);
  // Whether the cached copy answers: the watch proves the file unchanged
  // since the copy was found current, or says that a write is under way.
  bool CopyAnswers(const FileWatch::Status& watch) const REQUIRES(mutex_);
  // When the cached copy answers (the watch proves the file unchanged since
  // the copy was found current, or says that a write is under way): true
  // with *record from the memo when it holds `key`, else false with *ini
  // that copy. Otherwise false, *ini untouched. One lock.
  bool FromCopy(const FileWatch::Status& watch, std::string_view key,
                std::shared_ptr<const Record>* record, std::shared_ptr<const IniFile>* ini)
      EXCLUDES(mutex_);
  // The record of `key` in `ini`, from the memo when `ini` is the cached
  // copy and the key was asked before.
  std::shared_ptr<const Record> RecordOf(const std::shared_ptr<const IniFile>& ini,
                                         std::string_view key) EXCLUDES(mutex_);
  MemoSlot& SlotOf(std::string_view key) REQUIRES(mutex_);
  // Makes `cached` the cached copy; the memo goes when the copy changes.
  void Replace(Cached cached) REQUIRES(mutex_);

  const std::string path_;
  const size_t max_size_;
  FileWatch watch_;
  // Serialises reading the file, so a change is read once, not once per
  // waiting lookup. Taken before mutex_, never while holding it.
  Mutex read_mutex_ ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_;
  Cached cached_ GUARDED_BY(mutex_);
  std::vector<MemoSlot> memo_ GUARDED_BY(mutex_);  // direct-mapped by the key's hash
  Stats stats_ GUARDED_BY(mutex_);
  std::atomic<size_t> checks_{0};
};

}  // namespace vireod
