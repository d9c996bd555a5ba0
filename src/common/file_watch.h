// FileWatch: tells whether a file may have changed since an earlier look,
// without a system call that walks its path. inotify watches the file
// (written, truncated, its mode, owner or times changed, moved, removed),
// its directory (an entry of the file's name created, removed or renamed,
// which is how an editor's rename-over shows; the directory moved or
// removed) and each directory above it (moved or removed, and the
// attributes, search permission among them, of the next directory on the
// path). The file's directory is watched for no event of the files in it:
// a log written beside the file neither wakes the watch nor costs its
// writes a look at the watch.
//
// Poll drains what the kernel has queued and returns a generation number
// that changes whenever any of that happened. The kernel queues an event
// before the call that caused it returns, so two Polls that return the same
// generation prove that nothing happened to the file between them: a change
// made before the second Poll began is always seen by it.
//
// Where inotify cannot tell, Poll returns kUnknown and the caller must look
// at the file itself (stat): a file system not on the allowlist of local
// ones (a network file system's changes made elsewhere never reach
// inotify), a symbolic link anywhere in the path (its target can change
// under what is watched), a path with "." or ".." in it, a file that is
// missing or no regular file, and watches that could not be set up (tried
// again at most once a second, at once after an edit replaced the file).
// Changes inotify never reports are not seen either way: writes through a
// shared memory map, and a file system mounted over the path.
//
// Thread safety: Poll may be called from any number of threads at once.
// While the watches stand it takes no lock (atomics only); setting them up
// takes mutex_. A Poll that overlaps another returns kUnknown: the other
// may have taken an event it has not counted yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace vireod {

class FileWatch {
 public:
  static constexpr uint64_t kUnknown = 0;

  // Watches nothing until the first Poll.
  explicit FileWatch(std::string path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Never blocks. The generation (never kUnknown) when the watches stand
  // and saw everything since they were set up; kUnknown otherwise.
  uint64_t Poll() EXCLUDES(mutex_);

 private:
  // A directory above the file's (outermost first: "/", or "." for a
  // relative path), with the name of the next directory of the path in it.
  struct Ancestor {
    std::string path;
    std::string child;
  };
  // What the queued events said.
  struct Drained {
    bool changed = false;  // something happened to the file or its path
    bool lost = false;     // the watches no longer cover the path: set them up again
  };
  // Sets the watches up (the previous ones removed) when the last attempt
  // is at least a second ago, or the watches were lost since; true when
  // they stand.
  bool TryArm() EXCLUDES(mutex_);
  bool Arm() REQUIRES(mutex_);
  void RemoveWatches() REQUIRES(mutex_);
  // Whether inotify sees every change of the path as it is now: no
  // symbolic links, directories above a regular file, local file systems.
  bool PathIsWatchable() const;
  Drained Drain() const;
  // The ancestor watched by `watch`, or nullptr.
  const Ancestor* AncestorOf(int watch) const;

  // Constant after construction.
  const std::string path_;
  bool usable_path_ = false;         // no "." or ".." component, not empty
  std::string name_;                 // the file's own name in its directory
  std::string directory_;            // the directory that holds it
  std::vector<Ancestor> ancestors_;  // the directories above it

  Mutex mutex_;  // serialises setting the watches up

  // Set while arming (under mutex_), read by Poll without it.
  std::atomic<int> inotify_{-1};
  std::atomic<int> file_watch_{-1};
  std::atomic<int> directory_watch_{-1};
  std::unique_ptr<std::atomic<int>[]> ancestor_watches_;  // one for each of ancestors_
  std::atomic<bool> armed_{false};
  // Steady-clock ticks of the last attempt to arm; kNever: try at once.
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_attempt_{kNever};

  std::atomic<uint64_t> generation_{1};
  std::atomic<int> polling_{0};  // Polls draining now
};

}  // namespace vireod
