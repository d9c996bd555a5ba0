// FileWatch: tells whether a file may have changed since an earlier look,
// and whether a write to it is under way, without a system call that walks
// its path. inotify watches the file (written, truncated, opened, closed,
// its mode, owner or times changed, moved, removed), its directory (an
// entry of the file's name created, removed or renamed, which is how an
// editor's rename-over shows; the directory moved or removed) and each
// directory above it (moved or removed, and the attributes, search
// permission among them, of the next directory on the path). The file's
// directory is watched for no event of the files in it: a log written
// beside the file neither wakes the watch nor costs its writes a look at
// the watch.
//
// Poll drains what the kernel has queued and returns a generation number
// that changes whenever any of that happened (an open, or a close without
// writing, aside). The kernel queues an event before the call that
// caused it returns, so two Polls that return the same generation prove
// that nothing happened to the file between them: a change made before the
// second Poll began is always seen by it.
//
// Poll also says whether a write is under way, so that the caller need not
// take a file that is half written: from a write to the file (a truncation
// included) or the creation of a file of its name, until the writer closes
// it (IN_CLOSE_WRITE), until anything else happens to the path (its
// attributes change, another file is renamed over it, it or a directory
// above is moved or removed), or until the file has been unchanged for a
// second. The last covers a close the watch cannot see: a file created anew
// is watched only once a Poll has seen its creation, and the writer may
// have closed it before that; truncate(2) has no descriptor to close; a
// writer may keep its descriptor open. A write through several opens ends
// at each close. The file counts as unchanged for a second when its change
// time (set by the kernel, from a coarse clock) is not within the last
// second, or when no Poll has seen it written for a second.
//
// A write is also taken to be under way while another program has the file
// open (an IN_OPEN not closed yet) and it changed within the last second:
// the kernel changes the file before it queues the event that says so (a
// truncation by open(2) with O_TRUNC, which can wait on the file system's
// journal, comes before its IN_MODIFY), but queues IN_OPEN before the
// truncation. The watch keeps the file open for reading (opened before its
// watch was set, so that it is not counted), and the caller reads it
// through DupFile: an open of its own would be one more IN_OPEN, which the
// kernel merges with an adjacent one of a writer's. Descriptors opened
// before the watches were set up are not known: a file that came to the
// path while no watch was on it (renamed into place) is taken to be
// written while its change time is after its directory's (which its coming
// set), as far as the coarse clock tells (changes within a few milliseconds
// of its coming look alike), until it rests, a writer closes it or its
// attributes change. Older kernels queue IN_OPEN only
// once open(2) has truncated the file: there the truncation can still be
// seen before any event says so.
//
// Where inotify cannot tell, Poll returns kUnknown and the caller must look
// at the file itself (stat): a file system not on the allowlist of local
// ones (a network file system's changes made elsewhere never reach
// inotify), a symbolic link anywhere in the path (its target can change
// under what is watched), a path with "." or ".." in it, a file that is
// missing or no regular file (the directory stays watched: the watch on
// the file is set up as soon as an entry of its name comes), and watches
// that could not be set up (tried again at most once a second).
// Changes inotify never reports are not seen either way: writes through a
// shared memory map, and a file system mounted over the path.
//
// Thread safety: Poll may be called from any number of threads at once.
// They take turns on mutex_, which covers a read of the inotify descriptor
// that never blocks (and setting the watches up); each sees what the others
// drained. Where the watches cannot be set up, Poll takes no lock between
// attempts. DupFile takes mutex_ too.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/unique_fd.h"

namespace vireod {

// Kernel file times come from a coarse clock (and on some file systems have
// whole seconds): a file changed less than a second before it was looked
// at may change again without any visible difference in its times. Whether
// `change` is more than a second before `now` (both of CLOCK_REALTIME).
// Only a change time can be relied on: anyone may set a modification time,
// even a future one. No arithmetic on `change`, which may hold any value.
bool ChangedMoreThanASecondBefore(const timespec& change, const timespec& now);

class FileWatch {
 public:
  static constexpr uint64_t kUnknown = 0;

  struct Status {
    // Never kUnknown while the watches stand and saw everything since they
    // were set up; kUnknown otherwise.
    uint64_t generation = kUnknown;
    // A write to the file is under way (see above): the file may hold part
    // of it. Only while the watches stand.
    bool writing = false;
  };

  // Watches nothing until the first Poll.
  explicit FileWatch(std::string path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Never waits for the file to change: the inotify descriptor is read
  // without blocking, and the file looked at (fstat) only while a write is
  // under way, another program has it open, or in the second after it came
  // to the path.
  Status Poll() EXCLUDES(mutex_);

  // The watched file, open for reading (a duplicate of a descriptor opened
  // before the watch on it was set up, so reading through it raises no
  // event); invalid while the watches do not stand. It is the file the
  // path named when the watches were set up: the generation moves when the
  // path comes to name another.
  UniqueFd DupFile() EXCLUDES(mutex_);

 private:
  // A directory above the file's (outermost first: "/", or "." for a
  // relative path), with the name of the next directory of the path in it.
  struct Ancestor {
    std::string path;
    std::string child;
  };
  // Whether an attempt to set the watches up is due at steady-clock `now`:
  // the last one at least a second ago, or the watches lost since.
  bool Due(int64_t now) const;
  // Sets the watches up (over those standing) when due; true when they
  // stand: on the directories, and on the file when there is a regular one
  // at the path (file_watch_ set).
  bool ArmIfDue() REQUIRES(mutex_);
  bool Arm() REQUIRES(mutex_);
  // Removes the file's watch and closes its descriptor.
  void DropFile() REQUIRES(mutex_);
  void RemoveWatches() REQUIRES(mutex_);
  // Whether inotify sees every change of the file's directory and of the
  // path to it as it is now: no symbolic links, directories, a local file
  // system.
  bool DirectoryIsWatchable() const;
  // Reads the queued events into generation_ and writing_; true when the
  // watches no longer cover the path and must be set up again.
  bool Drain() REQUIRES(mutex_);
  // A write begins or goes on; any other event about the path ends it.
  void Written() REQUIRES(mutex_);
  // The ancestor watched by `watch`, or nullptr.
  const Ancestor* AncestorOf(int watch) const REQUIRES(mutex_);

  // Constant after construction.
  const std::string path_;
  bool usable_path_ = false;         // no "." or ".." component, not empty
  std::string name_;                 // the file's own name in its directory
  std::string directory_;            // the directory that holds it
  std::vector<Ancestor> ancestors_;  // the directories above it

  Mutex mutex_;
  int inotify_ GUARDED_BY(mutex_) = -1;
  int file_watch_ GUARDED_BY(mutex_) = -1;
  int directory_watch_ GUARDED_BY(mutex_) = -1;
  std::vector<int> ancestor_watches_ GUARDED_BY(mutex_);  // one for each of ancestors_
  uint64_t generation_ GUARDED_BY(mutex_) = 1;
  bool writing_ GUARDED_BY(mutex_) = false;  // written or created, not closed yet
  // Descriptors of the file opened since the watches stood, not closed yet
  // (as far as the events tell: the kernel merges an event with the one
  // queued just before it when they are alike).
  int opened_ GUARDED_BY(mutex_) = 0;
  UniqueFd file_ GUARDED_BY(mutex_);  // the watched file, for DupFile
  // The file came to the path while no watch was on it: descriptors may
  // have been opened unseen. came_at_: its directory's change time then.
  bool unknown_opens_ GUARDED_BY(mutex_) = false;
  timespec came_at_ GUARDED_BY(mutex_){};
  // Steady-clock ticks of the Poll that last saw the file written.
  int64_t written_at_ GUARDED_BY(mutex_) = 0;

  // Written under mutex_, read without it: a path that cannot be watched
  // costs Poll no lock.
  std::atomic<bool> armed_{false};
  // Steady-clock ticks of the last attempt to arm; kNever: try at once.
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_attempt_{kNever};
};

}  // namespace vireod
