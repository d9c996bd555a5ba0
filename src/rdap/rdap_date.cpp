/*
 * Turns stored date text and clock time points into RFC 3339 strings in UTC. ToRfc3339Utc walks a
 * position through the trimmed text with small readers that advance it only when they succeed,
 * checks the ranges, and then, if the text had a nonzero offset, moves the date and time through a
 * count of minutes since 1970. Rfc3339Utc skips the parsing and uses the same day-to-date
 * conversion. Nothing is kept between calls.
 */
#include "rdap/rdap_date.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/text.h"

namespace vireod {
namespace {

// Reads exactly `count` digits at text[*pos].
bool ReadNumber(std::string_view text, size_t* pos, size_t count, int* value) {
  // *pos must not be past the end, or the unsigned subtraction would wrap. On failure neither *pos
  // nor *value changes.
  if (text.size() - *pos < count) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += count;
  *value = v;
  return true;
}

bool ReadChar(std::string_view text, size_t* pos, char c) {
  // A mismatch leaves *pos where it was, so callers can use this to probe for an optional
  // separator.
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end: January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year; the fraction yields the 31 and 30 day pattern: March starts at 0,
  // April at 155 / 5 = 31, May at 308 / 5 = 61.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to get the floor; `doe`
  // then stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// The time zone that ends the text at text[*pos]: Z (UTC), or +hh:mm or
// -hh:mm, east of UTC in *offset_minutes. False for anything else.
bool ReadZone(std::string_view text, size_t* pos, int* offset_minutes) {
  // The caller must make sure that a character is left at *pos.
  const char zone = text[(*pos)++];
  if (zone == 'Z' || zone == 'z') return *pos == text.size();
  if (zone != '+' && zone != '-') return false;
  int hours, minutes;
  // Both numbers are read before their ranges are tested, so neither is used unset.
  if (!ReadNumber(text, pos, 2, &hours) || !ReadChar(text, pos, ':') ||
      !ReadNumber(text, pos, 2, &minutes) || hours > 23 || minutes > 59)
    return false;
  *offset_minutes = (hours * 60 + minutes) * (zone == '+' ? 1 : -1);
  return *pos == text.size();
}

}  // namespace

std::optional<std::string> ToRfc3339Utc(std::string_view stored) {
  const std::string_view text = TrimBlanks(stored);
  size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!ReadNumber(text, &pos, 4, &year) || !ReadChar(text, &pos, '-') ||
      !ReadNumber(text, &pos, 2, &month) || !ReadChar(text, &pos, '-') ||
      !ReadNumber(text, &pos, 2, &day)) {
    return std::nullopt;
  }
  // The month is tested before DaysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;

  std::string_view fraction;
  int offset_minutes = 0;
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T' && text[pos] != 't') return std::nullopt;
    ++pos;
    if (!ReadNumber(text, &pos, 2, &hour) || !ReadChar(text, &pos, ':') ||
        !ReadNumber(text, &pos, 2, &minute)) {
      return std::nullopt;
    }
    // Seconds are optional and stay 0 when left out; a fraction is accepted only after seconds.
    if (ReadChar(text, &pos, ':')) {
      if (!ReadNumber(text, &pos, 2, &second)) return std::nullopt;
      if (ReadChar(text, &pos, '.')) {
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        fraction = text.substr(start - 1, pos - start + 1);  // with the dot
      }
    }
    // A leap second such as 23:59:60 is refused too.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (pos < text.size() && !ReadZone(text, &pos, &offset_minutes)) return std::nullopt;
  }

  if (offset_minutes != 0) {
    // Offsets are whole minutes, so seconds and fraction need no change. East of UTC is ahead,
    // hence the subtraction: 2024-03-01 01:30+02:00 becomes 2024-02-29 23:30.
    const int64_t minutes =
        DaysFromCivil(year, month, day) * 1440 + hour * 60 + minute - offset_minutes;
    int64_t days = minutes / 1440, rest = minutes % 1440;
    // Before 1970 the remainder can be negative: 1970-01-01 00:30+01:00 is minute -30, which
    // becomes day -1 and minute 1410, or 23:30 on 1969-12-31.
    if (rest < 0) rest += 1440, --days;
    int64_t y;
    CivilFromDays(days, &y, &month, &day);
    // The shift can leave the four-digit years: 0000-01-01 00:00+01:00 falls in year -1.
    if (y < 0 || y > 9999) return std::nullopt;
    year = static_cast<int>(y);
    hour = static_cast<int>(rest / 60);
    minute = static_cast<int>(rest % 60);
  }

  char buffer[80];  // room for any int, as the compiler checks
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                minute, second);
  std::string out = buffer;
  out += fraction;
  out += 'Z';
  return out;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
  constexpr int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  // Times before 1970 become 1970-01-01T00:00:00Z. The clamp also keeps the division and remainder
  // below free of negative values.
  const int64_t seconds = std::clamp<int64_t>(
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count(), 0, kLast);
  int64_t year;
  int month, day;
  CivilFromDays(seconds / 86400, &year, &month, &day);
  const int64_t rest = seconds % 86400;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year),
                month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buffer;
}

}  // namespace vireod
