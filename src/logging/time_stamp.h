// The time of a log entry, read from the clock and written without a lock
// or an allocation: the date and time of the second are formatted once per
// second and thread (localtime_r takes a process-wide lock, and a lock
// shared by every thread that logs would be taken for each entry), the
// milliseconds each time.
//
// Thread safe.
#pragma once

#include <cstddef>

namespace vireod {

enum class StampForm {
  kLocal,  // "yyyy-mm-dd hh:nn:ss.zzz", local time: the event log's
  kUtc,    // "yyyy-mm-ddThh:nn:ss.zzzZ", UTC (RFC 3339): the access log's
};

// The longest stamp.
inline constexpr size_t kMaxStampLength = 24;

// The time now in `form` into `out`; returns its length.
size_t WriteTimeStamp(StampForm form, char (&out)[kMaxStampLength]);

}  // namespace vireod
