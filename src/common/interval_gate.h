// IntervalGate: lets one caller through per interval, for warnings that
// would otherwise be logged at every lookup.
//
// Thread safe: one atomic; of callers that arrive together once the
// interval has passed, exactly one is let through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vireod {

class IntervalGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IntervalGate(Clock::duration interval) : interval_(interval.count()) {}

  // True for the first call, and for the first call at least an interval
  // after the last one that was let through.
  bool Pass(Clock::time_point now = Clock::now()) {
    const int64_t ticks = now.time_since_epoch().count();
    int64_t last = last_.load(std::memory_order_relaxed);
    while (last == kNever || ticks - last >= interval_) {
      if (last_.compare_exchange_weak(last, ticks, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  const int64_t interval_;  // in Clock ticks
  std::atomic<int64_t> last_{kNever};
};

}  // namespace vireod
