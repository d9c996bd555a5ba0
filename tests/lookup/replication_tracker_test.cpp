#include "lookup/replication_tracker.h"

#include <gtest/gtest.h>

#include "lookup/gtid_position.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;
using Clock = ReplicationTracker::Clock;

GtidPosition Position(std::string_view text) {
  std::optional<GtidPosition> position = GtidPosition::Parse(text);
  EXPECT_TRUE(position) << text;
  return position.value_or(GtidPosition());
}

TEST(GtidPositionTest, Parse) {
  EXPECT_TRUE(Position("").empty());
  EXPECT_TRUE(Position(" ").empty());
  EXPECT_EQ(Position(" 0-1-42 , 1-2-7 "), Position("1-1-7,0-1-42"));
  // Of two GTIDs of one domain, the higher counts.
  EXPECT_EQ(Position("0-1-42,0-2-40"), Position("0-1-42"));
  for (const char* text : {"abc", "0-1", "0-1-", "-1-2", "0--2", "0-1-2-3", "0-1-x", "0-1-+2",
                           "0-1-42,", ",0-1-42", "0-1-18446744073709551616", "4294967296-1-1"})
    EXPECT_FALSE(GtidPosition::Parse(text)) << text;
}

TEST(GtidPositionTest, Reached) {
  const struct {
    const char* position;
    const char* target;
    bool reached;
  } cases[] = {
      {"0-1-42", "0-1-42", true},
      {"0-1-43", "0-1-42", true},
      {"0-1-41", "0-1-42", false},
      {"0-2-42", "0-1-42", true},  // the server id does not count
      {"0-1-42", "", true},
      {"", "0-1-1", false},
      {"0-1-50", "0-1-42,1-1-7", false},  // a domain it lacks is at 0
      {"0-1-50,1-1-7", "0-1-42,1-1-7", true},
      {"1-1-7,0-1-50", "0-1-42,1-1-8", false},
      {"0-1-5,2-1-1", "0-1-5", true},
      {"0-1-18446744073709551615", "0-1-18446744073709551614", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Position(c.position).Reached(Position(c.target)), c.reached)
        << c.position << " of " << c.target;
  GtidPosition joined = Position("0-1-5,1-1-9");
  joined.Join(Position("0-1-7,2-1-1"));
  EXPECT_EQ(joined, Position("0-1-7,1-1-9,2-1-1"));
}

// Server 0 replicates server 1, the most advanced.
class ReplicationTrackerTest : public ::testing::Test {
 protected:
  // One round: the positions read (nullptr: none given), at t0 + `at`.
  void Round(std::chrono::seconds at, const char* first, const char* second) {
    now_ = t0_ + at;
    tracker_.Read(0, first ? std::optional(Position(first)) : std::nullopt);
    tracker_.Read(1, second ? std::optional(Position(second)) : std::nullopt);
    tracker_.Update(now_);
  }
  std::optional<Clock::duration> Lag(size_t server) const {
    if (!tracker_.Known(server)) return std::nullopt;
    const std::optional<Clock::time_point> since = tracker_.BehindSince(server);
    return since ? now_ - *since : Clock::duration::zero();
  }

  const Clock::time_point t0_ = Clock::now();
  Clock::time_point now_ = t0_;
  ReplicationTracker tracker_{2, 30s};
};

// The lag is the time since the front first went past what the server has:
// an idle primary's quiet time before its next write is no lag.
TEST_F(ReplicationTrackerTest, LagIsTheTimeSinceTheFrontWentPast) {
  Round(0s, "0-1-10", "0-1-10");
  EXPECT_EQ(Lag(0), 0s);
  EXPECT_EQ(Lag(1), 0s);
  Round(1s, "0-1-10", "0-1-12");
  EXPECT_EQ(Lag(0), 0s);  // just now
  Round(2s, "0-1-12", "0-1-15");
  EXPECT_EQ(Lag(0), 0s);  // it has what the front had a second ago
  Round(100s, "0-1-12", "0-1-15");
  EXPECT_EQ(Lag(0), 98s);
  Round(3600s, "0-1-15", "0-1-15");
  EXPECT_EQ(Lag(0), 0s);
  Round(7200s, "0-1-15", "0-1-16");
  Round(7205s, "0-1-15", "0-1-16");
  EXPECT_EQ(Lag(0), 5s);
  EXPECT_EQ(Lag(1), 0s);
  // A server that stops answering keeps its last position.
  now_ = t0_ + 7210s;
  tracker_.Update(now_);
  EXPECT_EQ(Lag(0), 10s);
  // No position: no lag.
  Round(7211s, nullptr, "0-1-16");
  EXPECT_EQ(Lag(0), std::nullopt);
}

// The front's history is bounded: a server behind all of it lags since the
// oldest time kept.
TEST_F(ReplicationTrackerTest, HistoryIsBounded) {
  const int rounds = static_cast<int>(ReplicationTracker::kHistory) + 100;
  for (int i = 0; i <= rounds; ++i)
    Round(std::chrono::seconds(i), "0-1-1", ("0-1-" + std::to_string(i + 1)).c_str());
  EXPECT_GE(Lag(0), std::chrono::seconds(rounds - 1));
  EXPECT_LE(Lag(0), std::chrono::seconds(rounds));
}

// A server that went back (restored from a backup, say) takes the front
// back with it: the others do not lag behind what it no longer has.
TEST_F(ReplicationTrackerTest, FrontFollowsAServerThatWentBack) {
  Round(0s, "0-1-10", "0-1-10");
  Round(1s, "0-1-10", "0-1-20");
  EXPECT_EQ(Lag(0), 0s);
  Round(5s, "0-1-10", "0-1-5");
  EXPECT_EQ(Lag(0), 0s);
  EXPECT_EQ(Lag(1), 5s);  // the front has been past it since it was first read
  Round(6s, "0-1-12", "0-1-5");
  EXPECT_EQ(Lag(0), 0s);
  EXPECT_EQ(Lag(1), 6s);
}

// Back to server 0 only once it has what server 1, in use, had the round
// the move was decided (or has now): never from a server without a
// position's answers, never held back itself without one.
TEST_F(ReplicationTrackerTest, FailbackWaitsForThePositionInUse) {
  const std::vector<bool> both{true, true};
  const std::vector<size_t> on_second{0, 4}, on_first{4, 0};
  const struct {
    std::chrono::seconds at;
    const char* first;
    const char* second;
    const std::vector<size_t>& connections;
    bool held_back;
  } rounds[] = {
      {0s, "0-1-10", "0-1-20", on_second, true},  {1s, "0-1-15", "0-1-25", on_second, true},
      {2s, "0-1-25", "0-1-30", on_second, false},  // what server 1 had a round ago
      {3s, "0-1-35", "0-1-35", on_second, false},  // or what it has now
      {4s, "0-1-25", "0-1-40", on_first, false},   // nothing later in use
      {5s, "0-1-25", "0-1-40", on_second, true},  {6s, nullptr, "0-1-40", on_second, false},
      {7s, "0-1-25", nullptr, on_second, false},
  };
  for (const auto& r : rounds) {
    Round(r.at, r.first, r.second);
    const ReplicationTracker::Choice choice = tracker_.Choose(both, r.connections, now_);
    EXPECT_EQ(choice.avoid[0], r.held_back) << r.at.count();
    EXPECT_FALSE(choice.avoid[1]) << r.at.count();
    EXPECT_EQ(choice.preferred, r.held_back ? 1u : 0u) << r.at.count();
  }
}

// A server more than max_lag behind is avoided while another that answers
// is within it; when none is, the least behind serves.
TEST(ReplicationTrackerLagTest, LaggingServersAreAvoided) {
  const Clock::time_point t0 = Clock::now();
  const std::vector<size_t> none{0, 0, 0};
  const auto choose = [&](std::chrono::seconds max_lag, std::vector<bool> answers) {
    ReplicationTracker tracker(3, max_lag);
    // Server 0 behind since 1 s, server 1 since 2 s, server 2 the front.
    for (const auto& [at, positions] :
         std::vector<std::pair<std::chrono::seconds, std::vector<const char*>>>{
             {0s, {"0-1-1", "0-1-1", "0-1-1"}},
             {1s, {"0-1-1", "0-1-2", "0-1-2"}},
             {2s, {"0-1-1", "0-1-2", "0-1-3"}}}) {
      for (size_t server = 0; server < 3; ++server)
        tracker.Read(server, Position(positions[server]));
      tracker.Update(t0 + at);
    }
    return tracker.Choose(answers, none, t0 + 60s);
  };
  const struct {
    std::chrono::seconds max_lag;
    std::vector<bool> answers;
    std::vector<bool> avoid;
    size_t preferred;
  } cases[] = {
      {30s, {true, true, true}, {true, true, false}, 2},
      {59s, {true, true, true}, {false, false, false}, 0},
      {58s, {true, true, true}, {true, false, false}, 1},
      {30s, {true, true, false}, {true, false, false}, 1},  // the least behind serves
      {30s, {true, false, false}, {false, true, false}, 0},
      {30s, {false, false, false}, {false, false, false}, SIZE_MAX},
      {0s, {true, true, true}, {false, false, false}, 0},  // not checked
  };
  for (const auto& c : cases) {
    const ReplicationTracker::Choice choice = choose(c.max_lag, c.answers);
    EXPECT_EQ(choice.avoid, c.avoid) << c.max_lag.count() << " " << c.preferred;
    EXPECT_EQ(choice.preferred, c.preferred) << c.max_lag.count();
  }
}

}  // namespace
}  // namespace vireod
