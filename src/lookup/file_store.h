// Records kept as domain sections of the configuration file.
#pragma once

#include <sys/types.h>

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
std::optional<TRecord> RecordFromIni(const TIniFile& ini, std::string_view key);

// Finds records in the configuration file as it is at the moment of the
// lookup: a change to the file, its removal or the loss of read permission
// is seen by the very next call. The parsed file is kept between calls and
// used again only while the file's device, inode, size and nanosecond
// modification and change times are unchanged, and only once the file is
// older than the file system's timestamp granularity, so two writes within
// one clock tick cannot leave a stale copy.
//
// Thread safe.
class TConfigFileStore {
 public:
  // No record when the file is missing or unreadable. Throws
  // EConfigReadError when it passes those tests but cannot be read.
  std::optional<TRecord> Find(const std::string& path, std::string_view key);

 private:
  struct Signature {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const Signature&) const = default;
  };
  struct Cached {
    std::string path;
    Signature signature;
    bool trusted = false;  // false: written too recently to rely on its times
    std::shared_ptr<const TIniFile> ini;
  };

  // The parsed file for `path` whose stat gave `seen`.
  std::shared_ptr<const TIniFile> Parsed(const std::string& path, const Signature& seen)
      EXCLUDES(mutex_);

  Mutex mutex_;
  Cached cached_ GUARDED_BY(mutex_);
};

}  // namespace vireod
