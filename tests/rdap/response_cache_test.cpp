#include "rdap/response_cache.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

TEST(ResponseCacheTest, BuildsOnceAndForgetsTheLeastRecentlyUsed) {
  ResponseCache cache(2);
  int built = 0;
  const auto make = [&](std::string body) {
    return [&built, body] {
      ++built;
      return body;
    };
  };
  EXPECT_EQ(*cache.Get("a", make("A")), "A");
  EXPECT_EQ(*cache.Get("a", make("other")), "A");  // cached: not built again
  EXPECT_EQ(built, 1);
  cache.Get("b", make("B"));
  cache.Get("a", make("A"));  // a is now the most recent
  cache.Get("c", make("C"));  // b goes
  EXPECT_EQ(built, 3);
  EXPECT_EQ(*cache.Get("a", make("A2")), "A");
  EXPECT_EQ(*cache.Get("b", make("B2")), "B2");
  EXPECT_EQ(built, 4);
}

}  // namespace
}  // namespace vireod
