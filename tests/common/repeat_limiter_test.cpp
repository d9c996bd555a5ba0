#include "common/repeat_limiter.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

using namespace std::chrono_literals;

// One entry per key and minute; the next one let through gets the count of
// those held back under its key, and only its key.
TEST(RepeatLimiterTest, OnePerKeyAndIntervalWithTheCountHeldBack) {
  RepeatLimiter limiter(60s);
  const RepeatLimiter::Clock::time_point start{};
  const struct {
    const char* key;
    std::chrono::seconds at;
    bool passes;
    uint64_t held;  // when it passes
  } calls[] = {
      {"a", 0s, true, 0},   {"a", 1s, false, 0},  {"b", 1s, true, 0},
      {"a", 30s, false, 0}, {"a", 59s, false, 0}, {"a", 60s, true, 3},
      {"b", 61s, true, 0},  {"a", 61s, false, 0}, {"a", 500s, true, 1},
  };
  for (const auto& call : calls) {
    uint64_t held = 99;
    EXPECT_EQ(limiter.Pass(call.key, &held, start + call.at), call.passes)
        << call.key << " at " << call.at.count() << " s";
    if (call.passes) {
      EXPECT_EQ(held, call.held) << call.key << " at " << call.at.count() << " s";
    }
  }
  EXPECT_EQ(HeldBackText(3), "(3 more held back)");
}

}  // namespace
}  // namespace vireod
