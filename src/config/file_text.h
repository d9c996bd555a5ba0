// Reading the configuration file whole, safely: whatever sits at its path
// (a FIFO, a device, a directory, a symlink to one, a huge or growing file)
// neither blocks the caller nor costs more memory than the size limit.
#pragma once

#include <cstddef>
#include <string>

namespace vireod {

// A certificate, a key or a password file is read whole up to this size.
inline constexpr size_t kMaxCredentialFileSize = 1024 * 1024;

// Reads the regular file at `path` into *text. The file is opened without
// blocking and checked on the open descriptor. Returns false, with the
// reason in *error, when it cannot be opened, is not a regular file, holds
// more than `max_size` bytes, or a read fails.
//
// With `previous` given, a file whose bytes equal *previous sets *unchanged
// and leaves *text empty; the file is compared while it is read, so an
// unchanged file is never held twice. With `missing` given, it tells a
// failure because nothing was at the path from any other.
bool ReadFileText(const std::string& path, size_t max_size, std::string* text, std::string* error,
                  const std::string* previous = nullptr, bool* unchanged = nullptr,
                  bool* missing = nullptr);

// The same for a file already open (`fd`, read from its start whatever its
// offset, which stays as it was).
bool ReadOpenFileText(int fd, size_t max_size, std::string* text, std::string* error,
                      const std::string* previous = nullptr, bool* unchanged = nullptr);

}  // namespace vireod
