// RepeatLimiter: at most one entry per key and interval, for a warning that
// would otherwise be logged at every lookup (one key per server it names).
// The entries held back are counted, and the count goes with the next entry
// let through under the same key.
//
// Thread safe: one lock, taken only by callers that have an entry to write.
// The keys come from a small fixed set (the configured servers): each one
// keeps a slot for the life of the limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace vireod {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLimiter(Clock::duration interval) : interval_(interval) {}

  // True for the first entry under `key`, and for the first one at least an
  // interval after the last one let through; then *held gets the number
  // held back under `key` since that one. False: this one is held back, and
  // counted.
  bool Pass(std::string_view key, uint64_t* held, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto slot = slots_.find(key);
    if (slot == slots_.end()) slot = slots_.emplace(std::string(key), Slot{}).first;
    Slot& s = slot->second;
    if (s.passed && now - s.last < interval_) {
      ++s.held;
      return false;
    }
    *held = s.held;
    s = Slot{true, now, 0};
    return true;
  }

 private:
  struct Slot {
    bool passed = false;
    Clock::time_point last{};
    uint64_t held = 0;
  };

  const Clock::duration interval_;
  Mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_ GUARDED_BY(mutex_);
};

// The words that follow an entry when `held` others like it were held back:
// "(3 more held back)".
inline std::string HeldBackText(uint64_t held) {
  return "(" + std::to_string(held) + " more held back)";
}

}  // namespace vireod
