#include "common/file_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>

namespace vireod {
namespace {

// The file: its bytes, attributes, and its own moves and removal.
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
// Its directory: entries created, removed and renamed (the events name the
// entry: only the file's own name counts), and its own moves and removal.
// No event that can happen to a file in it (IN_MODIFY, IN_ATTRIB): with
// one, the kernel would look at this watch on every write to every file
// in the directory, the log's three writes a query among them.
constexpr uint32_t kDirectoryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Directories further up: moved or removed, which would make the path name
// another directory, and the attributes of what is in them: only those of
// the next directory of the path count (its search permission).
constexpr uint32_t kAncestorMask =
    IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// What says that a watch no longer covers the path.
constexpr uint32_t kLostMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

// File systems whose every change passes through this kernel's VFS, so
// that inotify sees it (statfs's f_type; the numbers of <linux/magic.h>,
// spelt out because older headers lack some). Network and FUSE file systems
// are left out: a change made on another host, or behind the FUSE daemon,
// raises no event here.
constexpr long kLocalFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x794c7630,  // overlay
    0xF2F52010,  // f2fs
    0x858458f6,  // ramfs
    0x52654973,  // reiserfs
    0x3153464a,  // jfs
    0x4d44,      // vfat, msdos
    0x2011BAB0,  // exfat
    0x2fc12fc1,  // zfs
    0xca451a4e,  // bcachefs
};

bool IsLocalFileSystem(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return false;
  for (const long magic : kLocalFileSystems)
    if (static_cast<long>(fs.f_type) == magic) return true;
  return false;
}

int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

constexpr int64_t kRetryTicks =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
        .count();

}  // namespace

FileWatch::FileWatch(std::string path) : path_(std::move(path)) {
  // Components, with repeated slashes collapsed; "." and ".." would make
  // the directories watched differ from those the path resolves through.
  std::vector<std::string_view> parts;
  const std::string_view text(path_);
  for (size_t begin = 0; begin <= text.size();) {
    const size_t slash = text.find('/', begin);
    const size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view part = text.substr(begin, end - begin);
    if (part == "." || part == "..") return;
    if (!part.empty()) parts.push_back(part);
    begin = end + 1;
  }
  // A trailing slash names a directory.
  if (parts.empty() || text.back() == '/') return;
  const bool absolute = text.front() == '/';
  name_ = std::string(parts.back());
  parts.pop_back();
  // The first `count` components as a path.
  const auto join = [&](size_t count) {
    if (count == 0) return std::string(absolute ? "/" : ".");
    std::string joined = absolute ? "/" : "";
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) joined.push_back('/');
      joined.append(parts[i].data(), parts[i].size());
    }
    return joined;
  };
  for (size_t count = 0; count < parts.size(); ++count)
    ancestors_.push_back(Ancestor{join(count), std::string(parts[count])});
  directory_ = join(parts.size());
  ancestor_watches_ = std::make_unique<std::atomic<int>[]>(ancestors_.size());
  for (size_t i = 0; i < ancestors_.size(); ++i) ancestor_watches_[i].store(-1);
  usable_path_ = true;
}

FileWatch::~FileWatch() {
  const int fd = inotify_.load();
  if (fd >= 0) close(fd);  // the watches go with it
}

uint64_t FileWatch::Poll() {
  if (!armed_.load(std::memory_order_acquire) && !TryArm()) return kUnknown;
  polling_.fetch_add(1, std::memory_order_seq_cst);
  const Drained drained = Drain();
  if (drained.lost) {
    armed_.store(false, std::memory_order_seq_cst);
    // An edit that replaced the file is the common case: set the watches up
    // again at the next Poll, not a second later.
    last_attempt_.store(kNever, std::memory_order_relaxed);
  }
  if (drained.changed || drained.lost) generation_.fetch_add(1, std::memory_order_seq_cst);
  // Whoever drained events that this Poll then did not find has counted
  // them before leaving; one still draining may not have: then this Poll
  // cannot tell.
  const bool alone = polling_.fetch_sub(1, std::memory_order_seq_cst) == 1;
  const uint64_t generation = generation_.load(std::memory_order_seq_cst);
  if (!alone || !armed_.load(std::memory_order_seq_cst)) return kUnknown;
  return generation;
}

bool FileWatch::TryArm() {
  if (!usable_path_) return false;
  const int64_t now = SteadyTicks();
  const auto due = [&] {
    const int64_t last = last_attempt_.load(std::memory_order_relaxed);
    return last == kNever || now - last >= kRetryTicks;
  };
  if (!due()) return false;
  MutexLock lock(mutex_);
  if (armed_.load(std::memory_order_acquire)) return true;  // armed meanwhile
  if (!due()) return false;
  last_attempt_.store(now, std::memory_order_relaxed);
  if (!Arm()) {
    RemoveWatches();
    return false;
  }
  // Whatever happened before the watches stood is unknown: a new
  // generation, so the caller looks at the file once more.
  generation_.fetch_add(1, std::memory_order_seq_cst);
  armed_.store(true, std::memory_order_release);
  return true;
}

bool FileWatch::Arm() {
  RemoveWatches();
  int fd = inotify_.load(std::memory_order_relaxed);
  if (fd < 0) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    inotify_.store(fd, std::memory_order_release);
  }
  // From the top down, the file last: a change further up made while the
  // lower watches are set up is reported by the upper ones.
  for (size_t i = 0; i < ancestors_.size(); ++i) {
    const int watch = inotify_add_watch(fd, ancestors_[i].path.c_str(), kAncestorMask);
    if (watch < 0) return false;
    ancestor_watches_[i].store(watch, std::memory_order_release);
  }
  const int directory = inotify_add_watch(fd, directory_.c_str(), kDirectoryMask);
  if (directory < 0) return false;
  directory_watch_.store(directory, std::memory_order_release);
  const int file = inotify_add_watch(fd, path_.c_str(), kFileMask);
  if (file < 0) return false;
  file_watch_.store(file, std::memory_order_release);
  // Checked once the watches stand: whatever changes the path after this
  // check raises an event on one of them.
  return PathIsWatchable();
}

void FileWatch::RemoveWatches() {
  const int fd = inotify_.load(std::memory_order_relaxed);
  if (fd < 0) return;
  // Their IN_IGNORED events may still be queued; Drain knows them by
  // their watch numbers no longer being the file's or the directory's.
  for (const int watch : {file_watch_.exchange(-1), directory_watch_.exchange(-1)})
    if (watch >= 0) inotify_rm_watch(fd, watch);
  for (size_t i = 0; i < ancestors_.size(); ++i) {
    const int watch = ancestor_watches_[i].exchange(-1);
    if (watch >= 0) inotify_rm_watch(fd, watch);
  }
}

bool FileWatch::PathIsWatchable() const {
  struct stat st {};
  for (const Ancestor& ancestor : ancestors_)
    if (lstat(ancestor.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The file may sit on another file system than its directory (a file
  // bind-mounted into a container): both must be local.
  return IsLocalFileSystem(directory_) && IsLocalFileSystem(path_);
}

FileWatch::Drained FileWatch::Drain() const {
  Drained drained;
  const int fd = inotify_.load(std::memory_order_acquire);
  const int file = file_watch_.load(std::memory_order_acquire);
  const int directory = directory_watch_.load(std::memory_order_acquire);
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return drained;
    if (n <= 0) {
      // Nothing else can fail here; if it does, inotify cannot be trusted.
      drained.changed = drained.lost = true;
      return drained;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      const std::string_view entry(name,
                                   strnlen(name, event.len));  // empty: the watched one itself
      if (event.mask & IN_Q_OVERFLOW) {
        drained.changed = drained.lost = true;  // events were dropped: anything may have happened
      } else if (event.wd == file) {
        drained.changed = true;
        if (event.mask & kLostMask) drained.lost = true;
      } else if (event.wd == directory) {
        if (entry.empty()) {
          // The directory itself moved or went away.
          drained.changed = drained.lost = true;
        } else if (entry == name_) {
          // An entry of the file's name came, went or was renamed: the path
          // may name another file now, which the file watch does not cover.
          drained.changed = drained.lost = true;
        }
        // Other entries of the directory do not concern the file.
      } else if (const Ancestor* ancestor = AncestorOf(event.wd)) {
        if (entry.empty()) {
          // Moved or gone: the path may lead through another directory.
          if (event.mask & kLostMask) drained.changed = drained.lost = true;
        } else if (entry == ancestor->child) {
          drained.changed = true;  // the next directory's attributes
        }
      } else if (event.mask != IN_IGNORED) {
        // A watch removed a moment ago still reports: counted as a change,
        // to be safe.
        drained.changed = true;
      }
    }
  }
}

const FileWatch::Ancestor* FileWatch::AncestorOf(int watch) const {
  if (watch < 0) return nullptr;
  for (size_t i = 0; i < ancestors_.size(); ++i)
    if (ancestor_watches_[i].load(std::memory_order_acquire) == watch) return &ancestors_[i];
  return nullptr;
}

}  // namespace vireod
