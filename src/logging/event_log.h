// TEventLog: the plain-text event log. One line per entry,
//   "<identification> [yyyy-mm-dd hh:nn:ss.zzz <type>] <message>\n",
// written with a single write() and no buffering, so an entry is in the file
// when the call returns and entries of different threads never interleave.
//
// Several logs of one process may share a file: the first opening of a path
// in a run empties it, later openings append, and every log appends, so no
// log overwrites another's entries.
//
// Thread safety: entries may be written from any number of threads at once.
// Opening and closing (SetActive) must not race with writers; callers open
// before starting the threads that log and close after they have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace vireod {

enum TEventType { etCustom, etInfo, etWarning, etError, etDebug };
enum TLogType { ltSystem, ltFile };

// Raised by the log itself: a file that cannot be created, a setting changed
// while active, or (with RaiseExceptionOnError) a failed write.
class ELogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TEventLog {
 public:
  TEventLog() = default;
  ~TEventLog();
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  // First field of every line; a system-type log fills an empty one with the
  // program name (without extension) when it opens.
  std::string Identification;
  // When false, a failed or short write loses the entry silently.
  bool RaiseExceptionOnError = false;
  TEventType DefaultEventType = etInfo;
  int CustomLogType = 0;
  int EventIDOffset = 0;
  // Category request for custom entries; the file log never raises it.
  std::function<void(TEventLog* Sender, uint16_t& Code)> OnGetCustomCategory;

  TLogType LogType() const { return log_type_; }
  const std::string& FileName() const { return file_name_; }
  // Both throw ELogError("Operation not allowed when eventlog is active.")
  // while the log is active.
  void SetLogType(TLogType type);
  void SetFileName(std::string name);

  bool Active() const { return fd_.load(std::memory_order_acquire) >= 0; }
  // true opens the file (throws ELogError "Unable to create file ..." when it
  // cannot be created), false closes it; the present value does nothing.
  void SetActive(bool active);

  // Writes one entry, opening the log first when it is inactive.
  void Log(TEventType type, std::string_view message);
  void Logf(TEventType type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Info(std::string_view message) { Log(etInfo, message); }
  void Warning(std::string_view message) { Log(etWarning, message); }
  void Error(std::string_view message) { Log(etError, message); }
  void Debug(std::string_view message) { Log(etDebug, message); }

  // The name an entry of `type` carries ("Info", "Custom (0)", ...).
  std::string TypeName(TEventType type) const;

 private:
  void Open();
  void Close();

  TLogType log_type_ = ltSystem;
  std::string file_name_;
  Mutex open_mutex_;                // serialises opening and closing
  std::atomic<int> fd_{-1};         // the open file, or -1 while inactive
};

// Local time now as "yyyy-mm-dd hh:nn:ss.zzz".
std::string FormatTimeStamp();

}  // namespace vireod
