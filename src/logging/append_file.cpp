#include "logging/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/errno_text.h"

namespace vireod {
namespace {

// Opens `name` for appending (created 0644, not 0666: the detached service
// runs with umask 0) and locks it. -1 when it cannot be opened, or when
// another process holds the lock (*in_use). A file system without locks
// leaves the file unlocked rather than unusable.
int OpenLocked(const std::string& name, bool* in_use) {
  *in_use = false;
  int fd;
  do {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    close(fd);
    *in_use = true;
    return -1;
  }
  return fd;
}

}  // namespace

std::string AppendFile::AbsolutePath(const std::string& name) {
  if (name.starts_with('/')) return name;
  char directory[4096];
  if (getcwd(directory, sizeof directory) == nullptr) return name;
  const std::string_view cwd = directory;
  return std::string(cwd) + (cwd.ends_with('/') ? "" : "/") + name;
}

void AppendFile::Open(bool append) {
  MutexLock lock(open_mutex_);
  if (file_) return;
  bool in_use = false;
  const int fd = OpenLocked(name_, &in_use);
  if (in_use)
    throw LogInUseError("log file " + AbsolutePath(name_) + " is in use by another process");
  // The reason and the absolute path after the usual text: a detached
  // service's "vireod.log" is in '/', not where the command was given.
  if (fd < 0) {
    const int error = errno;
    throw LogError("Unable to create file \"" + name_ + "\" (" + AbsolutePath(name_) + ": " +
                   ErrnoText(error) + ")");
  }
  // Emptied only now that the lock is held: never another process's file.
  if (!opened_before_ && !append && ftruncate(fd, 0) != 0) {
    // A file that cannot be emptied is appended to instead.
  }
  opened_before_ = true;
  file_.Reset(fd);
  fd_.store(fd, std::memory_order_release);
}

void AppendFile::Reopen() {
  MutexLock lock(open_mutex_);
  if (!file_) return;
  bool in_use = false;
  const int fd = OpenLocked(name_, &in_use);
  if (fd < 0) return;
  const UniqueFd reopened(fd);
  // dup3 swaps the file behind the descriptor number in one step: writers
  // that already hold the number write to the new file, never to a closed one.
  dup3(fd, file_.Get(), O_CLOEXEC);
}

void AppendFile::Close() {
  MutexLock lock(open_mutex_);
  fd_.store(-1, std::memory_order_release);
  file_.Reset();
}

void AppendFile::Write(std::string_view data) const {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  ssize_t written;
  do {
    written = write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace vireod
