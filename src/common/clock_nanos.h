// A time point as whole nanoseconds since its clock's epoch, and back: the
// form in which a time fits an std::atomic<int64_t>.
#pragma once

#include <chrono>
#include <cstdint>

namespace vireod {

template <class Clock>
int64_t Nanos(std::chrono::time_point<Clock> t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

template <class Clock>
std::chrono::time_point<Clock> FromNanos(int64_t nanos) {
  return std::chrono::time_point<Clock>(
      std::chrono::duration_cast<typename Clock::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace vireod
