/*
 * Lays out log entries as text and passes them to an append file. A formatted message is rendered
 * to a string first and then takes the plain path, where a single message is a group of one. A
 * group is measured, built in one buffer under one shared time stamp, and written with one call.
 */
#include "logging/event_log.h"

#include <string.h>

#include <cstdio>

#include "common/program_name.h"
#include "logging/time_stamp.h"

namespace vireod {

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
  char stamp[kMaxStampLength];
  return std::string(stamp, WriteTimeStamp(StampForm::kLocal, stamp));
}

EventLog::EventLog(std::string file_name)
    : file_(file_name.empty() ? LogFileNameFor(BaseName(ProgramPath())) : std::move(file_name)) {}

void EventLog::Write(std::string_view identification, EventType type, std::string_view message) {
  Write(identification, type, std::span<const std::string_view>(&message, 1));
}

void EventLog::Write(std::string_view identification, EventType type,
                     std::span<const std::string_view> messages) {
  if (!IsOpen()) Open();
  const std::string_view type_name = EventTypeName(type);
  char stamp_text[kMaxStampLength];
  const std::string_view stamp(stamp_text, WriteTimeStamp(StampForm::kLocal, stamp_text));
  size_t size = 0;
  // Must equal, byte for byte, what the second loop puts, since nothing there checks the buffer's
  // end. sizeof counts a literal's terminator, hence the - 1. A 4-byte identification, "Info" and
  // a 5-byte message take 4 + 2 + 23 + 1 + 4 + 2 + 5 + 1 = 42 bytes.
  for (const std::string_view message : messages)
    size += identification.size() + sizeof " [" - 1 + stamp.size() + 1 + type_name.size() +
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
    put(stamp);
    *out++ = ' ';
    put(type_name);
    put("] ");
    put(message);
    *out++ = '\n';
  }
  file_.Write(std::string_view(lines, size));
}

void Logger::Logf(EventType type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up the argument list it is given, so it runs on a copy and leaves args for the
  // second pass.
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte is the string's own terminator, which vsnprintf overwrites with another null.
  if (length > 0) vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  Log(type, message);
}

}  // namespace vireod
