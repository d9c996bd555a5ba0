#include "rdap/response_cache.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

// The cost of an entry, as the cache counts it.
size_t Cost(const std::string& key, const std::string& body) {
  return 2 * key.size() + body.size() + ResponseCache::kEntryOverhead;
}

auto Maker(int& built, std::string body) {
  return [&built, body] {
    ++built;
    return body;
  };
}

TEST(ResponseCacheTest, BuildsOnceAndForgetsTheLeastRecentlyUsed) {
  const std::string body(100, 'x');
  ResponseCache cache(2 * Cost("a", body));  // room for two
  int built = 0;
  EXPECT_EQ(*cache.Get("a", Maker(built, body)), body);
  EXPECT_EQ(*cache.Get("a", Maker(built, "other")), body);  // cached: not built again
  EXPECT_EQ(built, 1);
  cache.Get("b", Maker(built, body));
  cache.Get("a", Maker(built, body));  // a is now the most recent
  cache.Get("c", Maker(built, body));  // b goes
  EXPECT_EQ(built, 3);
  EXPECT_EQ(*cache.Get("a", Maker(built, "A2")), body);
  EXPECT_EQ(*cache.Get("b", Maker(built, "B2")), "B2");
  EXPECT_EQ(built, 4);
}

// However many keys (a client sending thousands of Host values) and however
// large the bodies, the entries never cost more than the budget.
TEST(ResponseCacheTest, BytesNeverPassTheBudget) {
  const size_t budget = 1 << 20;
  ResponseCache cache(budget);
  int built = 0;
  const std::string large(100 * 1024, 'd');  // a large disclaimer in every body
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "http://host-" + std::to_string(i) + ".example/\0domain";
    cache.Get(key, Maker(built, large + std::to_string(i)));
    ASSERT_LE(cache.Bytes(), budget) << i;
  }
  EXPECT_GT(cache.Bytes(), budget - Cost("http://host-4999.example/", large) - 64);
  EXPECT_EQ(cache.Entries(), 10u);  // 1 MiB holds ten of them
  // A body larger than the whole budget is served, not kept.
  const std::string huge(budget, 'h');
  EXPECT_EQ(cache.Get("huge", Maker(built, huge))->size(), huge.size());
  EXPECT_EQ(cache.Get("huge", Maker(built, huge))->size(), huge.size());
  EXPECT_EQ(built, 5002);
  // No budget, no cache.
  ResponseCache off(0);
  off.Get("a", Maker(built, "A"));
  off.Get("a", Maker(built, "A"));
  EXPECT_EQ(built, 5004);
  EXPECT_EQ(off.Bytes(), 0u);
}

}  // namespace
}  // namespace vireod
