#include "service/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errno_text.h"

namespace vireod {

std::unique_ptr<PidFile> PidFile::Create(const std::string& path, pid_t pid, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK
  // keeps a FIFO at the path from blocking the open (it fails, or fstat
  // below refuses it).
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno == ELOOP ? "it is a symbolic link" : ErrnoText(errno);
    return nullptr;
  }
  UniqueFd file(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "in use by another process" : ErrnoText(errno);
    return nullptr;
  }
  // Emptied only once locked: never another live service's file.
  const std::string text = std::to_string(pid) + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    *error = ErrnoText(errno);
    return nullptr;
  }
  return std::unique_ptr<PidFile>(new PidFile(path, std::move(file)));
}

PidFile::~PidFile() {
  // Only the file written: not one another process put at the path since.
  struct stat ours {
  }, now{};
  if (fstat(file_.Get(), &ours) == 0 && lstat(path_.c_str(), &now) == 0 &&
      ours.st_dev == now.st_dev && ours.st_ino == now.st_ino)
    unlink(path_.c_str());
}

}  // namespace vireod
