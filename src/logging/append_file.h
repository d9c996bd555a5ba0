// AppendFile: a log file that one process appends to, shared by every
// thread that writes without a lock. Each Write is one write() on an
// O_APPEND descriptor, so what one call writes lands whole at the end of
// the file and never between the bytes of another's.
//
// One file, one writer: while it is open the process holds an exclusive
// lock on it (flock), and an opening that finds it locked by another
// process fails without emptying or writing it, so a second instance cannot
// cut or interleave the running one's file. After log rotation has renamed
// the file, Reopen opens the name again and swaps the new file in behind
// the same descriptor number, so writers never see a closed one.
//
// Thread safety: Write and Reopen may be called from any thread at once.
// Open and Close must not race with writers: the owner opens the file
// before it starts the threads that write and closes it after they ended.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/unique_fd.h"

namespace vireod {

// A log file that cannot be created: "Unable to create file "<name>"
// (<absolute path>: <reason>)".
class LogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A log file that another process holds: "log file <absolute path> is in
// use by another process".
class LogInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AppendFile {
 public:
  explicit AppendFile(std::string name) : name_(std::move(name)) {}
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  const std::string& name() const { return name_; }
  bool IsOpen() const { return fd_.load(std::memory_order_acquire) >= 0; }
  // Opens and locks the file unless it is open (created 0644); the first
  // opening in the life of this object empties it unless `append`. Throws
  // LogError when it cannot be created, LogInUseError when another process
  // holds its lock.
  void Open(bool append) EXCLUDES(open_mutex_);
  void Close() EXCLUDES(open_mutex_);
  // Opens the file again by its name and appends there from then on; keeps
  // the old file when the new one cannot be opened or locked (without a
  // rotation the name still names this file, whose lock the old descriptor
  // holds). A concurrent Write goes to one file or the other, whole.
  void Reopen() EXCLUDES(open_mutex_);

  // Writes `data` with one write(). A closed file, a failed or short write
  // lose it without a report: a service has nowhere better to say so, and
  // must not stop serving because its disk is full.
  void Write(std::string_view data) const;

  // `name` as an absolute path, from the working directory now.
  static std::string AbsolutePath(const std::string& name);

 private:
  const std::string name_;
  Mutex open_mutex_;  // serialises opening, reopening and closing
  bool opened_before_ GUARDED_BY(open_mutex_) = false;
  UniqueFd file_ GUARDED_BY(open_mutex_);
  std::atomic<int> fd_{-1};  // file_'s descriptor while open, for lock-free writers
};

}  // namespace vireod
