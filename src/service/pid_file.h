// The PID file of a running service (PidFile): written once the start has
// succeeded, locked while the service runs, removed at exit. A symbolic
// link at its path is refused, never followed; so is a file with another
// name (a hard link) or one owned by neither the service's user nor root.
//
// The lock (flock, exclusive) tells a live service from a stale file:
// logrotate's snippet signals the PID only while the file is locked, so a
// PID left behind by a crash, and perhaps reused, is never signalled.
//
// Not thread safe; owned by the service.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/unique_fd.h"

namespace vireod {

class PidFile {
 public:
  // Writes "<pid>\n" to a file created afresh at `path`; a regular file
  // left there is removed first, once its lock is taken. Returns null with
  // the reason in *error when the path is a symbolic link or no regular
  // file, the file there has more than one name or is owned by neither the
  // effective user nor root, another process holds its lock, or the file
  // cannot be replaced, created or written.
  static std::unique_ptr<PidFile> Create(const std::string& path, pid_t pid, std::string* error);

  // Removes the file, if the path still names the file written.
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

 private:
  PidFile(std::string path, UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}

  const std::string path_;
  UniqueFd file_;  // open and locked until the object dies
};

}  // namespace vireod
