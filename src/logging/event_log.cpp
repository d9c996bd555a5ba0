#include "logging/event_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <set>

#include "common/program_name.h"

namespace vireod {
namespace {

// Paths this process has opened in this run: only the first opening of a
// path empties the file, so a second log on it keeps the first one's entries.
Mutex g_opened_paths_mutex;
std::set<std::string> g_opened_paths GUARDED_BY(g_opened_paths_mutex);

std::string AbsolutePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return name;
  std::string path(cwd);
  if (path.back() != '/') path += '/';
  return path + name;
}

bool FirstOpeningInThisRun(const std::string& name) {
  MutexLock lock(g_opened_paths_mutex);
  return g_opened_paths.insert(AbsolutePath(name)).second;
}

std::string ErrnoText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

// The date and time of the current second, formatted once per second for
// the whole process: a thread per connection would never hit a per-thread
// cache, and localtime_r takes a process-wide lock anyway.
struct SecondCache {
  Mutex mutex;
  time_t second GUARDED_BY(mutex) = -1;
  char text[80] GUARDED_BY(mutex) = {};
};
static SecondCache g_second_cache;

// Appends local time now as "yyyy-mm-dd hh:nn:ss.zzz".
static void AppendTimeStamp(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char stamp[32];
  {
    MutexLock lock(g_second_cache.mutex);
    if (now.tv_sec != g_second_cache.second) {
      tm local{};
      localtime_r(&now.tv_sec, &local);
      snprintf(g_second_cache.text, sizeof g_second_cache.text, "%04d-%02d-%02d %02d:%02d:%02d",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec);
      g_second_cache.second = now.tv_sec;
    }
    memcpy(stamp, g_second_cache.text, 19);
  }
  const long millis = now.tv_nsec / 1000000;
  stamp[19] = '.';
  stamp[20] = static_cast<char>('0' + millis / 100);
  stamp[21] = static_cast<char>('0' + millis / 10 % 10);
  stamp[22] = static_cast<char>('0' + millis % 10);
  out.append(stamp, 23);
}

std::string FormatTimeStamp() {
  std::string stamp;
  AppendTimeStamp(stamp);
  return stamp;
}

TEventLog::~TEventLog() { Close(); }

void TEventLog::SetLogType(TLogType type) {
  if (Active()) throw ELogError("Operation not allowed when eventlog is active.");
  log_type_ = type;
}

void TEventLog::SetFileName(std::string name) {
  if (Active()) throw ELogError("Operation not allowed when eventlog is active.");
  file_name_ = std::move(name);
}

void TEventLog::SetActive(bool active) {
  if (active)
    Open();
  else
    Close();
}

void TEventLog::Open() {
  MutexLock lock(open_mutex_);
  if (fd_.load(std::memory_order_relaxed) >= 0) return;
  std::string program = std::string(BaseName(ProgramPath()));
  if (log_type_ == ltSystem && Identification.empty())
    Identification = std::string(StripExtension(program));
  if (file_name_.empty()) file_name_ = LogFileNameFor(program);

  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (FirstOpeningInThisRun(file_name_)) flags |= O_TRUNC;
  int fd;
  do {
    // 0644, not 0666: the detached service runs with umask 0.
    fd = open(file_name_.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw ELogError("Unable to create file \"" + file_name_ + "\"");
  fd_.store(fd, std::memory_order_release);
}

void TEventLog::Close() {
  MutexLock lock(open_mutex_);
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) close(fd);
}

std::string TEventLog::TypeName(TEventType type) const {
  switch (type) {
    case etCustom:
      return "Custom (" + std::to_string(CustomLogType) + ")";
    case etInfo:
      return "Info";
    case etWarning:
      return "Warning";
    case etError:
      return "Error";
    case etDebug:
      return "Debug";
  }
  return "Unknown";
}

void TEventLog::Log(TEventType type, std::string_view message) {
  if (!Active()) Open();
  std::string line;
  line.reserve(Identification.size() + message.size() + 48);
  line += Identification;
  line += " [";
  AppendTimeStamp(line);
  line += ' ';
  line += TypeName(type);
  line += "] ";
  line += message;
  line += '\n';

  ssize_t written;
  do {
    written = write(fd_.load(std::memory_order_acquire), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size()) || !RaiseExceptionOnError) return;
  std::string reason = written < 0 ? ErrnoText(errno) : "short write";
  throw ELogError("Failed to log entry (Error: " + reason + ")");
}

void TEventLog::Logf(TEventType type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  Log(type, message);
}

}  // namespace vireod
