#include "config/file_text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace vireod {
namespace {

constexpr size_t kChunk = 16 * 1024;

ssize_t ReadSome(int fd, char* buffer, size_t size, off_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

bool ReadFileText(const std::string& path, size_t max_size, std::string* text, std::string* error,
                  const std::string* previous, bool* unchanged, bool* missing) {
  text->clear();
  if (unchanged != nullptr) *unchanged = false;
  if (missing != nullptr) *missing = false;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT || errno == ENOTDIR;
    *error = ErrnoText(errno);
    return false;
  }
  const UniqueFd file(fd);
  // Checked on the descriptor: the path may have been swapped since the
  // caller looked at it.
  return ReadOpenFileText(fd, max_size, text, error, previous, unchanged);
}

bool ReadOpenFileText(int fd, size_t max_size, std::string* text, std::string* error,
                      const std::string* previous, bool* unchanged) {
  text->clear();
  if (unchanged != nullptr) *unchanged = false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "Not a regular file";
    return false;
  }
  const auto too_large = [&] {
    *error = "Larger than " + std::to_string(max_size) + " bytes";
    return false;
  };
  if (static_cast<unsigned long long>(st.st_size) > max_size) return too_large();

  // While the bytes match *previous, nothing is kept; at the first
  // difference the matching prefix is copied and reading goes on into *text.
  bool matching = previous != nullptr;
  size_t length = 0;
  char chunk[kChunk];
  if (!matching) text->reserve(static_cast<size_t>(st.st_size));
  for (;;) {
    // The file may grow while it is read: never take in more than the limit
    // and one byte to tell that it was exceeded.
    const size_t room = std::min(kChunk, max_size + 1 - length);
    const ssize_t n = ReadSome(fd, chunk, room, static_cast<off_t>(length));
    if (n < 0) {
      *error = ErrnoText(errno);
      text->clear();
      return false;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    if (length + got > max_size) {
      text->clear();
      return too_large();
    }
    if (matching && (length + got > previous->size() ||
                     std::memcmp(previous->data() + length, chunk, got) != 0)) {
      text->assign(*previous, 0, length);
      matching = false;
    }
    if (!matching) text->append(chunk, got);
    length += got;
  }
  if (matching) {
    if (length == previous->size()) {
      *unchanged = true;
      return true;
    }
    text->assign(*previous, 0, length);  // the file is a prefix of the previous text
  }
  return true;
}

}  // namespace vireod
