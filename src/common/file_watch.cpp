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

// The file: its bytes, the close that ends a write, its attributes, and
// its own moves and removal.
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
// Its directory: entries created, removed and renamed (the events name the
// entry: only the file's own name counts), and its own moves and removal.
// No event that can happen to a file in it (IN_MODIFY, IN_ATTRIB,
// IN_CLOSE_WRITE): with one, the kernel would look at this watch on every
// write to every file in the directory, the log's three writes a query
// among them.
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

constexpr int64_t kSecondTicks =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
        .count();

}  // namespace

bool ChangedMoreThanASecondBefore(const timespec& change, const timespec& now) {
  const time_t a_second_before = now.tv_sec - 1;
  return change.tv_sec < a_second_before ||
         (change.tv_sec == a_second_before && change.tv_nsec < now.tv_nsec);
}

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
  ancestor_watches_.assign(ancestors_.size(), -1);
  usable_path_ = true;
}

FileWatch::~FileWatch() {
  if (inotify_ >= 0) close(inotify_);  // the watches go with it
}

FileWatch::Status FileWatch::Poll() {
  if (!armed_.load(std::memory_order_acquire) && !Due(SteadyTicks())) return {};
  MutexLock lock(mutex_);
  if (!armed_.load(std::memory_order_relaxed) && !ArmIfDue()) return {};
  if (Drain()) {
    armed_.store(false, std::memory_order_relaxed);
    // An edit that replaced the file is the common case: the watches are
    // set up again at once, so that the new file's close is seen.
    last_attempt_.store(kNever, std::memory_order_relaxed);
    if (!ArmIfDue()) {
      writing_ = false;
      return {};
    }
  }
  if (writing_ && Rests()) writing_ = false;
  return {generation_, writing_};
}

bool FileWatch::Due(int64_t now) const {
  if (!usable_path_) return false;
  const int64_t last = last_attempt_.load(std::memory_order_relaxed);
  return last == kNever || now - last >= kSecondTicks;
}

bool FileWatch::ArmIfDue() {
  const int64_t now = SteadyTicks();
  if (!Due(now)) return false;
  last_attempt_.store(now, std::memory_order_relaxed);
  if (!Arm()) {
    RemoveWatches();
    return false;
  }
  // Whatever happened before the watches stood is unknown: a new
  // generation, so the caller looks at the file once more.
  ++generation_;
  armed_.store(true, std::memory_order_release);
  return true;
}

bool FileWatch::Arm() {
  RemoveWatches();
  if (inotify_ < 0) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return false;
  }
  // From the top down, the file last: a change further up made while the
  // lower watches are set up is reported by the upper ones.
  for (size_t i = 0; i < ancestors_.size(); ++i) {
    ancestor_watches_[i] = inotify_add_watch(inotify_, ancestors_[i].path.c_str(), kAncestorMask);
    if (ancestor_watches_[i] < 0) return false;
  }
  directory_watch_ = inotify_add_watch(inotify_, directory_.c_str(), kDirectoryMask);
  if (directory_watch_ < 0) return false;
  file_watch_ = inotify_add_watch(inotify_, path_.c_str(), kFileMask);
  if (file_watch_ < 0) return false;
  // Checked once the watches stand: whatever changes the path after this
  // check raises an event on one of them.
  return PathIsWatchable();
}

void FileWatch::RemoveWatches() {
  if (inotify_ < 0) return;
  // Their IN_IGNORED events may still be queued; Drain knows them by
  // their watch numbers no longer being any of the path's.
  for (int* watch : {&file_watch_, &directory_watch_}) {
    if (*watch >= 0) inotify_rm_watch(inotify_, *watch);
    *watch = -1;
  }
  for (int& watch : ancestor_watches_) {
    if (watch >= 0) inotify_rm_watch(inotify_, watch);
    watch = -1;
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

bool FileWatch::Drain() {
  bool lost = false;
  // Set once an event said that the path names another file: later events
  // of the file watched until then are about a file no longer there.
  bool replaced = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(inotify_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return lost;
    if (n <= 0) {
      // Nothing else can fail here; if it does, inotify cannot be trusted.
      ++generation_;
      writing_ = false;
      return true;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      const std::string_view entry(name,
                                   strnlen(name, event.len));  // empty: the watched one itself
      if (event.mask & IN_Q_OVERFLOW) {
        // Events were dropped: anything may have happened.
        ++generation_;
        writing_ = false;
        lost = true;
      } else if (event.wd == file_watch_) {
        if (replaced) continue;
        ++generation_;
        if ((event.mask & (IN_ALL_EVENTS | kLostMask)) == IN_MODIFY) {
          Written();
        } else {
          // Closed after writing, attributes changed, moved or removed.
          writing_ = false;
          if (event.mask & kLostMask) lost = true;
        }
      } else if (event.wd == directory_watch_) {
        if (entry.empty()) {
          // The directory itself moved or went away.
          ++generation_;
          writing_ = false;
          lost = true;
        } else if (entry == name_) {
          // An entry of the file's name came, went or was renamed: the path
          // may name another file now, which the file watch does not cover.
          // One created anew is being written until its close; one renamed
          // into place is complete.
          ++generation_;
          lost = replaced = true;
          writing_ = false;
          if (event.mask & IN_CREATE) Written();
        }
        // Other entries of the directory do not concern the file.
      } else if (const Ancestor* ancestor = AncestorOf(event.wd)) {
        if (entry.empty()) {
          // Moved or gone: the path may lead through another directory.
          if (event.mask & kLostMask) {
            ++generation_;
            writing_ = false;
            lost = true;
          }
        } else if (entry == ancestor->child) {
          ++generation_;  // the next directory's attributes
          writing_ = false;
        }
      } else if (event.mask != IN_IGNORED) {
        // A watch removed a moment ago still reports: counted as a change,
        // to be safe. It is about what the path no longer leads to, so a
        // write under way goes on.
        ++generation_;
      }
    }
  }
}

void FileWatch::Written() {
  writing_ = true;
  written_at_ = SteadyTicks();
}

bool FileWatch::Rests() const {
  if (SteadyTicks() - written_at_ >= kSecondTicks) return true;
  struct stat st {};
  // Gone or out of reach: the caller looks for itself.
  if (stat(path_.c_str(), &st) != 0) return true;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return ChangedMoreThanASecondBefore(st.st_ctim, now);
}

const FileWatch::Ancestor* FileWatch::AncestorOf(int watch) const {
  if (watch < 0) return nullptr;
  for (size_t i = 0; i < ancestors_.size(); ++i)
    if (ancestor_watches_[i] == watch) return &ancestors_[i];
  return nullptr;
}

}  // namespace vireod
