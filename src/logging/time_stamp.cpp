/*
 * Builds a time stamp from two parts: the text down to the second, cached per thread and form, and
 * the milliseconds, computed on each call. The cached text is formatted again only when the
 * clock's second has changed. Callers must use the returned length, as no terminator is written.
 */
#include "logging/time_stamp.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace vireod {
namespace {

constexpr size_t kSecondLength = 19;  // "yyyy-mm-dd hh:nn:ss"

// The text of one second, per thread and form.
struct SecondCache {
  // No present-day clock reading equals -1, so a thread's first call formats the text.
  time_t second = -1;
  char text[kSecondLength + 1] = {};
};
thread_local SecondCache t_local_second, t_utc_second;

}  // namespace

size_t WriteTimeStamp(StampForm form, char (&out)[kMaxStampLength]) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const bool utc = form == StampForm::kUtc;
  SecondCache& cache = utc ? t_utc_second : t_local_second;
  if (now.tv_sec != cache.second) {
    tm parts{};
    if (utc) {
      gmtime_r(&now.tv_sec, &parts);
    } else {
      localtime_r(&now.tv_sec, &parts);
    }
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, utc ? 'T' : ' ', parts.tm_hour, parts.tm_min,
             parts.tm_sec);
    memcpy(cache.text, text, kSecondLength);
    cache.second = now.tv_sec;
  }
  memcpy(out, cache.text, kSecondLength);
  // Truncated, not rounded: 57,999,999 ns gives 57, written as the digits 0, 5 and 7.
  const long millis = now.tv_nsec / 1000000;
  size_t length = kSecondLength;
  out[length++] = '.';
  out[length++] = static_cast<char>('0' + millis / 100);
  out[length++] = static_cast<char>('0' + millis / 10 % 10);
  out[length++] = static_cast<char>('0' + millis % 10);
  if (utc) out[length++] = 'Z';
  return length;
}

}  // namespace vireod
