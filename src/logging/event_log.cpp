#include "logging/event_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "common/errno_text.h"
#include "common/program_name.h"

namespace vireod {
namespace {

// The date and time of the current second, formatted once per second and
// thread: localtime_r takes a process-wide lock, and a lock shared by every
// thread that logs would be taken for each entry.
struct SecondCache {
  time_t second = -1;
  char text[20] = {};  // "yyyy-mm-dd hh:nn:ss"
};
thread_local SecondCache t_second_cache;

constexpr size_t kStampLength = 23;

// Local time now as "yyyy-mm-dd hh:nn:ss.zzz" into `stamp`.
void WriteTimeStamp(char (&stamp)[kStampLength]) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  SecondCache& cache = t_second_cache;
  if (now.tv_sec != cache.second) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    memcpy(cache.text, text, sizeof cache.text);
    cache.second = now.tv_sec;
  }
  memcpy(stamp, cache.text, 19);
  const long millis = now.tv_nsec / 1000000;
  stamp[19] = '.';
  stamp[20] = static_cast<char>('0' + millis / 100);
  stamp[21] = static_cast<char>('0' + millis / 10 % 10);
  stamp[22] = static_cast<char>('0' + millis % 10);
}

// Opens `name` for appending (created 0644, not 0666: the detached service
// runs with umask 0) and locks it. -1 when it cannot be opened, or when
// another process holds the lock (*in_use). A file system without locks
// leaves the file unlocked rather than unusable.
int OpenLocked(const std::string& name, bool* in_use) {
  *in_use = false;
  int fd;
  do {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    close(fd);
    *in_use = true;
    return -1;
  }
  return fd;
}

std::string AbsolutePath(const std::string& name) {
  if (name.starts_with('/')) return name;
  char directory[4096];
  if (getcwd(directory, sizeof directory) == nullptr) return name;
  const std::string_view cwd = directory;
  return std::string(cwd) + (cwd.ends_with('/') ? "" : "/") + name;
}

}  // namespace

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kInfo:
      return "Info";
    case EventType::kWarning:
      return "Warning";
    case EventType::kError:
      return "Error";
    case EventType::kDebug:
      return "Debug";
  }
  return "Unknown";
}

std::string FormatTimeStamp() {
  char stamp[kStampLength];
  WriteTimeStamp(stamp);
  return std::string(stamp, sizeof stamp);
}

EventLog::EventLog(std::string file_name)
    : file_name_(file_name.empty() ? LogFileNameFor(BaseName(ProgramPath()))
                                   : std::move(file_name)) {}

void EventLog::Open(bool append) {
  MutexLock lock(open_mutex_);
  if (file_) return;
  bool in_use = false;
  const int fd = OpenLocked(file_name_, &in_use);
  if (in_use)
    throw LogInUseError("log file " + AbsolutePath(file_name_) + " is in use by another process");
  // The reason and the absolute path after the usual text: a detached
  // service's "vireod.log" is in '/', not where the command was given.
  if (fd < 0) {
    const int error = errno;
    throw LogError("Unable to create file \"" + file_name_ + "\" (" + AbsolutePath(file_name_) +
                   ": " + ErrnoText(error) + ")");
  }
  // Emptied only now that the lock is held: never another process's log.
  if (!opened_before_ && !append && ftruncate(fd, 0) != 0) {
    // A file that cannot be emptied is appended to instead.
  }
  opened_before_ = true;
  file_.Reset(fd);
  fd_.store(fd, std::memory_order_release);
}

void EventLog::Reopen() {
  MutexLock lock(open_mutex_);
  if (!file_) return;
  // Without a rotation the name still names this file, whose lock the old
  // descriptor holds: the new one cannot lock it, and the old one is kept.
  bool in_use = false;
  const int fd = OpenLocked(file_name_, &in_use);
  if (fd < 0) return;
  const UniqueFd reopened(fd);
  // dup3 swaps the file behind the descriptor number in one step: writers
  // that already hold the number write to the new file, never to a closed one.
  dup3(fd, file_.Get(), O_CLOEXEC);
}

void EventLog::Close() {
  MutexLock lock(open_mutex_);
  fd_.store(-1, std::memory_order_release);
  file_.Reset();
}

void EventLog::Write(std::string_view identification, EventType type, std::string_view message) {
  Write(identification, type, std::span<const std::string_view>(&message, 1));
}

void EventLog::Write(std::string_view identification, EventType type,
                     std::span<const std::string_view> messages) {
  if (!IsOpen()) Open();
  const std::string_view type_name = EventTypeName(type);
  char stamp[kStampLength];
  WriteTimeStamp(stamp);
  size_t size = 0;
  for (const std::string_view message : messages)
    size += identification.size() + sizeof " [" - 1 + sizeof stamp + 1 + type_name.size() +
            sizeof "] " - 1 + message.size() + 1;
  // Built in place: on the stack for the usual entry, on the heap for a
  // long one (a long request line, escaped).
  char small[1024];
  std::string large;
  char* lines = small;
  if (size > sizeof small) {
    large.resize(size);
    lines = large.data();
  }
  char* out = lines;
  const auto put = [&out](std::string_view text) {
    memcpy(out, text.data(), text.size());
    out += text.size();
  };
  for (const std::string_view message : messages) {
    put(identification);
    put(" [");
    put(std::string_view(stamp, sizeof stamp));
    *out++ = ' ';
    put(type_name);
    put("] ");
    put(message);
    *out++ = '\n';
  }
  ssize_t written;
  do {
    written = write(fd_.load(std::memory_order_acquire), lines, size);
  } while (written < 0 && errno == EINTR);
  // A failed or short write loses the entries: the service has nowhere
  // better to report it, and must not stop serving because its disk is full.
}

void Logger::Logf(EventType type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  Log(type, message);
}

}  // namespace vireod
