#include "common/file_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace vireod {
namespace {

// The file: its bytes, its opening and closing (a write may follow an open
// before its first event), its attributes, and its own moves and removal.
constexpr uint32_t kFileMask = IN_MODIFY | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB |
                               IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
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

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

bool ChangedWithinASecond(const timespec& change) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // A change time more than a second ahead (the clock was set back) says
  // nothing either way.
  return !ChangedMoreThanASecondBefore(change, now) && !ChangedMoreThanASecondBefore(now, change);
}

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
    // An edit that replaced the file is the common case: the watches are
    // set up again at once, so that the new file's close is seen. Polls
    // that come meanwhile wait for the lock: armed_ stays set until that
    // fails.
    last_attempt_.store(kNever, std::memory_order_relaxed);
    if (!ArmIfDue()) {
      armed_.store(false, std::memory_order_relaxed);
      writing_ = false;
      return {};
    }
  }
  // No file that can be watched at the path: the caller looks; an entry of
  // its name coming, going or renamed sets the watches up again.
  if (file_watch_ < 0) {
    writing_ = false;
    return {};
  }
  if (!writing_ && opened_ == 0 && !unknown_opens_) return {generation_, false};
  struct stat st {};
  const bool recent = fstat(file_.Get(), &st) == 0 && ChangedWithinASecond(st.st_ctim);
  if (writing_ && (!recent || SteadyTicks() - written_at_ >= kSecondTicks)) writing_ = false;
  if (!recent) unknown_opens_ = false;
  // Changed since it came, by a descriptor the watch may not know.
  const bool unseen = unknown_opens_ && Later(st.st_ctim, came_at_);
  return {generation_, writing_ || (opened_ > 0 && recent) || unseen};
}

UniqueFd FileWatch::DupFile() {
  MutexLock lock(mutex_);
  if (!armed_.load(std::memory_order_relaxed) || !file_) return UniqueFd();
  return UniqueFd(fcntl(file_.Get(), F_DUPFD_CLOEXEC, 0));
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
  if (inotify_ < 0) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return false;
  }
  // The directories' watches are set over those standing: a directory
  // still on the path keeps its watch number (inotify gives it back), so
  // that what happened to it meanwhile (the file created anew, say) is
  // still told apart when drained; watches of directories no longer on
  // the path go afterwards. From the top down, the file last: a change
  // further up made while the lower watches are set up is reported by the
  // upper ones.
  std::vector<int> before(ancestor_watches_);
  before.push_back(directory_watch_);
  const int inotify = inotify_;
  const auto fail = [&] {
    // The caller removes those of the path; these may be others.
    for (const int watch : before)
      if (watch >= 0) inotify_rm_watch(inotify, watch);
    return false;
  };
  for (size_t i = 0; i < ancestors_.size(); ++i) {
    ancestor_watches_[i] = inotify_add_watch(inotify_, ancestors_[i].path.c_str(), kAncestorMask);
    if (ancestor_watches_[i] < 0) return fail();
  }
  directory_watch_ = inotify_add_watch(inotify_, directory_.c_str(), kDirectoryMask);
  if (directory_watch_ < 0) return fail();
  for (const int watch : before) {
    if (watch < 0 || watch == directory_watch_) continue;
    if (std::find(ancestor_watches_.begin(), ancestor_watches_.end(), watch) ==
        ancestor_watches_.end())
      inotify_rm_watch(inotify_, watch);
  }
  // Checked once the watches stand: whatever changes the path after this
  // check raises an event on one of them.
  if (!DirectoryIsWatchable()) return false;

  // Nothing, or no regular file, of the file's name: the directory's watch
  // tells when that changes.
  struct stat named {};
  if (lstat(path_.c_str(), &named) != 0) {
    const bool missing = errno == ENOENT;
    DropFile();
    return missing;
  }
  if (!S_ISREG(named.st_mode)) {
    DropFile();
    return true;
  }
  // The file watched already keeps its watch, and what it counted.
  struct stat kept {};
  if (file_watch_ >= 0 && fstat(file_.Get(), &kept) == 0 && kept.st_dev == named.st_dev &&
      kept.st_ino == named.st_ino)
    return IsLocalFileSystem(path_);
  DropFile();
  // Opened before its watch is set, so that the watch does not count this
  // descriptor among those of others.
  const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP;  // gone, or a symbolic link, meanwhile
  file_.Reset(fd);
  file_watch_ = inotify_add_watch(inotify_, path_.c_str(), kFileMask);
  if (file_watch_ < 0) return false;
  // The file may sit on another file system than its directory (a file
  // bind-mounted into a container): that one must be local too.
  if (!IsLocalFileSystem(path_)) return false;
  // The descriptor is the file the path names (it was not swapped between
  // the open and the watch).
  struct stat opened {};
  if (fstat(file_.Get(), &opened) != 0 || lstat(path_.c_str(), &named) != 0 ||
      !S_ISREG(named.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return false;
  // A file that came to the path unwatched (renamed into place, say) may
  // have been opened since, by a writer the watch did not see: its change
  // time after that of the directory (which its coming set) tells of a
  // write, until the file rests or a writer closes it.
  struct stat directory {};
  if (lstat(directory_.c_str(), &directory) != 0) return false;
  unknown_opens_ = true;
  came_at_ = directory.st_ctim;
  return true;
}

void FileWatch::DropFile() {
  // Its IN_IGNORED may still be queued; Drain knows it by its watch number
  // no longer being any of the path's.
  if (file_watch_ >= 0) inotify_rm_watch(inotify_, file_watch_);
  file_watch_ = -1;
  file_.Reset();  // closed once its watch is gone: no event
  // Descriptors of another file are not this one's.
  opened_ = 0;
  unknown_opens_ = false;
}

void FileWatch::RemoveWatches() {
  if (inotify_ < 0) return;
  DropFile();
  if (directory_watch_ >= 0) inotify_rm_watch(inotify_, directory_watch_);
  directory_watch_ = -1;
  for (int& watch : ancestor_watches_) {
    if (watch >= 0) inotify_rm_watch(inotify_, watch);
    watch = -1;
  }
}

bool FileWatch::DirectoryIsWatchable() const {
  struct stat st {};
  for (const Ancestor& ancestor : ancestors_)
    if (lstat(ancestor.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return IsLocalFileSystem(directory_);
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
        // Opening and closing change nothing in the file: counted, but no
        // new generation. Descriptors opened before the watches stood
        // were not counted.
        if (event.mask & IN_OPEN) {
          ++opened_;
          continue;
        }
        if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && opened_ > 0) --opened_;
        if (event.mask & IN_CLOSE_NOWRITE) continue;
        ++generation_;
        // A writer closed (the one opened unseen, if any, for all it
        // tells), or the attributes changed, which also moves the change
        // time: from here on the events tell.
        if (event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) unknown_opens_ = false;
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

const FileWatch::Ancestor* FileWatch::AncestorOf(int watch) const {
  if (watch < 0) return nullptr;
  for (size_t i = 0; i < ancestors_.size(); ++i)
    if (ancestor_watches_[i] == watch) return &ancestors_[i];
  return nullptr;
}

}  // namespace vireod
