// DurationHistogram: durations counted in fixed buckets from 100 us to 10 s,
// for the latency histograms of the metrics. An observation is three relaxed
// atomic adds, so counting costs a hot path nothing measurable.
//
// Thread safe. A Snapshot taken while others observe may be a moment behind
// in one bucket or the sum, never ahead.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vireod {

class DurationHistogram {
 public:
  // The buckets' upper bounds, in seconds; one more bucket holds the rest.
  static constexpr std::array<double, 16> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                     1,      2.5,     5,      10};

  // What it counted: each bucket's own count (not cumulative), and the sum.
  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> buckets{};
    uint64_t sum_ns = 0;
  };

  void Observe(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    size_t bucket = 0;
    while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<uint64_t>(duration.count() > 0 ? duration.count() : 0),
                      std::memory_order_relaxed);
  }

  Snapshot Read() const {
    Snapshot snapshot;
    for (size_t i = 0; i < buckets_.size(); ++i)
      snapshot.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    snapshot.sum_ns = sum_ns_.load(std::memory_order_relaxed);
    return snapshot;
  }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

}  // namespace vireod
