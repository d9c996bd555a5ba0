// The plain-text event log: one line per entry,
//   "<identification> [yyyy-mm-dd hh:nn:ss.zzz <type>] <message>\n",
// each written whole with a single write() (entries that belong together
// may share one) and no buffering, so an entry is in the file when the call
// returns and entries of different threads never interleave.
//
// One EventLog is the one sink of the process; Loggers write to it under
// their own identification (the host's status reports and the service's
// entries share the file). The first opening in the life of an EventLog
// empties the file unless told to append; later openings append.
//
// One log, one writer: the file is an AppendFile, locked while open, so a
// second instance cannot cut or interleave the running one's log.
//
// Thread safety: Write may be called from any number of threads at once.
// Open and Close must not race with writers: the service opens the log
// before it starts the threads that log and closes it after they have ended.
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "logging/append_file.h"

namespace vireod {

enum class EventType { kInfo, kWarning, kError, kDebug };

// "Info", "Warning", "Error", "Debug".
std::string_view EventTypeName(EventType type);

class EventLog {
 public:
  // `file_name` empty: the program's file name with its extension replaced
  // by ".log", in the working directory at the time of opening.
  explicit EventLog(std::string file_name = "");
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const std::string& FileName() const { return file_.name(); }
  bool IsOpen() const { return file_.IsOpen(); }
  // Opens and locks the file unless it is open; the first opening empties
  // it unless `append`. Throws LogError when it cannot be created, and
  // LogInUseError when another process holds its lock.
  void Open(bool append = false) { file_.Open(append); }
  void Close() { file_.Close(); }
  // Opens the file again by its name (after log rotation renamed it) and
  // appends from then on; keeps the old file when the new one cannot be
  // opened or locked. Thread safe: a concurrent entry goes to one file or
  // the other, whole.
  void Reopen() { file_.Reopen(); }

  // Writes one entry, opening the log first when it is closed. A failed or
  // short write loses the entry without a report.
  void Write(std::string_view identification, EventType type, std::string_view message);
  // Writes several entries of one moment with one write(): together in the
  // file, in order, none of another thread's between them.
  void Write(std::string_view identification, EventType type,
             std::span<const std::string_view> messages);

 private:
  AppendFile file_;
};

// Writes to an EventLog under one identification.
class Logger {
 public:
  Logger(EventLog& log, std::string identification)
      : log_(log), identification_(std::move(identification)) {}

  void Log(EventType type, std::string_view message) { log_.Write(identification_, type, message); }
  void Logf(EventType type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Info(std::string_view message) { Log(EventType::kInfo, message); }
  void Warning(std::string_view message) { Log(EventType::kWarning, message); }
  void Error(std::string_view message) { Log(EventType::kError, message); }
  void Debug(std::string_view message) { Log(EventType::kDebug, message); }
  // Entries that belong together, in one write().
  void Log(EventType type, std::initializer_list<std::string_view> messages) {
    log_.Write(identification_, type, std::span<const std::string_view>(messages));
  }

  EventLog& log() { return log_; }

 private:
  EventLog& log_;
  const std::string identification_;
};

// Local time now as "yyyy-mm-dd hh:nn:ss.zzz".
std::string FormatTimeStamp();

}  // namespace vireod
