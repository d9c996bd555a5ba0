#include "common/interval_gate.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vireod {
namespace {

using namespace std::chrono_literals;

TEST(IntervalGateTest, OnePassAnInterval) {
  IntervalGate gate(60s);
  const IntervalGate::Clock::time_point start{};
  const struct {
    std::chrono::seconds at;
    bool passes;
  } calls[] = {
      {0s, true}, {1s, false}, {59s, false}, {60s, true}, {61s, false}, {200s, true}, {259s, false},
  };
  for (const auto& call : calls)
    EXPECT_EQ(gate.Pass(start + call.at), call.passes) << call.at.count() << " s";
}

TEST(IntervalGateTest, OneOfManyAtOnce) {
  IntervalGate gate(60s);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) passed += gate.Pass() ? 1 : 0;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed, 1);
}

}  // namespace
}  // namespace vireod
