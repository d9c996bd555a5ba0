// Records kept as domain sections of the configuration file.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  std::optional<Record> record;
  std::optional<std::string> unreadable;  // why, when the file could not be read
};

// Finds records in the configuration file as it is at the moment of the
// lookup: a change to the file, its removal or the loss of read permission
// is seen by the very next call. Nothing ever waits on whatever sits at the
// path (a FIFO, a device, a directory), and a file is read no further than
// the size limit.
//
// Every call looks at the file (stat). The parsed file is kept and used
// again while the file's device, inode, size, mode, owner and nanosecond
// modification and change times are unchanged. File times come from a
// coarse clock, so a copy read less than a second after the file's last
// change proves nothing: then the file is read again and parsed only if its
// bytes differ. Concurrent lookups share one read: a lookup waits for a
// read that began after it looked at the file instead of starting its own.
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

  // How often the file was read, and how often parsed (a read that found
  // the same bytes as before is not parsed again).
  struct Stats {
    size_t reads = 0;
    size_t parses = 0;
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
  };

  // What stat shows at the path.
  enum class Seen { kFile, kMissing, kUnreadable };
  // The file's signature when it is a regular file within the limit; why
  // not in *reason when it is unreadable.
  Seen Look(Signature* seen, std::string* reason) const;
  // The parsed file; nullptr when it is missing, or unreadable (*reason).
  std::shared_ptr<const IniFile> Current(std::optional<std::string>* reason)
      EXCLUDES(mutex_, read_mutex_);
  std::shared_ptr<const IniFile> Usable(const Signature& seen, Clock::time_point seen_at)
      REQUIRES(mutex_);

  const std::string path_;
  const size_t max_size_;
  // Serialises reading the file, so a change is read once, not once per
  // waiting lookup. Taken before mutex_, never while holding it.
  Mutex read_mutex_ ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_;
  Cached cached_ GUARDED_BY(mutex_);
  Stats stats_ GUARDED_BY(mutex_);
};

}  // namespace vireod
