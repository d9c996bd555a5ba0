#include "service/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errno_text.h"

namespace vireod {
namespace {

// Rounds lost to other starts racing for the same path before giving up.
constexpr int kAttempts = 3;

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the path still names the file open at `fd`.
bool PathNames(const std::string& path, int fd) {
  struct stat open_file {
  }, at_path{};
  return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &at_path) == 0 &&
         SameFile(open_file, at_path);
}

// Why the file found at the path must not be replaced; empty when it may.
// Another name of the same file may be anybody's file; one owned by another
// user may be rewritten by that user while the service runs, and logrotate
// signals as root whatever PID the file holds.
std::string Refusal(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink > 1) return "it is a hard link (" + std::to_string(st.st_nlink) + " names)";
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return "it is owned by uid " + std::to_string(st.st_uid) +
           ", neither the service's user nor root";
  return {};
}

}  // namespace

// Every start keeps to one rule: it removes or replaces the file at the path
// only while it holds that file's lock and has seen, after locking, that
// the path still names it; and it counts a file as its own only once it
// holds the lock of the file it created and the path still names that file.
// So of two starts racing for one path exactly one wins, and a live
// service's file is never removed. A stale file is not reused but replaced
// by a fresh one (O_EXCL): its mode, owner and other names stay behind.
std::unique_ptr<PidFile> PidFile::Create(const std::string& path, pid_t pid, std::string* error) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK
    // keeps a FIFO at the path from blocking the open. Held to the end of
    // the round, so that no other start locks the stale file meanwhile.
    UniqueFd stale(OpenRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (stale) {
      struct stat st {};
      if (fstat(stale.Get(), &st) != 0) {
        *error = ErrnoText(errno);
        return nullptr;
      }
      if (std::string refusal = Refusal(st); !refusal.empty()) {
        *error = std::move(refusal);
        return nullptr;
      }
      if (flock(stale.Get(), LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? "in use by another process" : ErrnoText(errno);
        return nullptr;
      }
      // Replaced by another start between the open and the lock: look again.
      if (!PathNames(path, stale.Get())) continue;
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = ErrnoText(errno);
        return nullptr;
      }
    } else if (errno != ENOENT) {
      *error = errno == ELOOP ? "it is a symbolic link" : ErrnoText(errno);
      return nullptr;
    }

    UniqueFd file(OpenRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
      // Another start (or anything else) put a file there first: look at it.
      if (errno == EEXIST) continue;
      *error = ErrnoText(errno);
      return nullptr;
    }
    // Another start may have opened the fresh file and taken its lock, or
    // replaced it, before this lock: that start goes on, this one does not.
    if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
      *error = errno == EWOULDBLOCK ? "in use by another process" : ErrnoText(errno);
      return nullptr;
    }
    if (!PathNames(path, file.Get())) {
      *error = "in use by another process";
      return nullptr;
    }
    const std::string text = std::to_string(pid) + "\n";
    const ssize_t written = pwrite(file.Get(), text.data(), text.size(), 0);
    if (written != static_cast<ssize_t>(text.size())) {
      *error = written < 0 ? ErrnoText(errno) : "short write";
      unlink(path.c_str());  // still locked: the path names this file
      return nullptr;
    }
    return std::unique_ptr<PidFile>(new PidFile(path, std::move(file)));
  }
  *error = "it keeps being replaced by another process";
  return nullptr;
}

PidFile::~PidFile() {
  // Only the file written: not one another process put at the path since.
  // Removed while still locked, so no start replaces it meanwhile.
  if (PathNames(path_, file_.Get())) unlink(path_.c_str());
}

}  // namespace vireod
