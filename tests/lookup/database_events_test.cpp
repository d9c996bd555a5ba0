// DatabaseEvents: the log entries the prober's rounds make, round by round,
// and how repeats within a minute are held back, counted and written.
#include "lookup/database_events.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

using namespace std::chrono_literals;
using Seen = DatabaseEvents::Seen;

constexpr size_t kNone = SIZE_MAX;
const Seen kAnswers{Seen::kAnswers, "", std::nullopt};
const Seen kNotTried{};
Seen Fails(const char* reason) { return {Seen::kFails, reason, std::nullopt}; }
Seen Lags(double seconds) { return {Seen::kAnswers, "", seconds}; }

// One round: when, what it saw of servers A and B, the server in use, and
// the entries it writes ("W text" for a warning, "I text" for an info).
struct Round {
  std::chrono::seconds at;
  Seen a, b;
  size_t in_use;
  std::vector<std::string> entries;
};

class Recorder {
 public:
  DatabaseEvents Events(std::chrono::seconds max_lag = 30s) {
    return DatabaseEvents({"a", "b"}, max_lag, [this](EventType type, const std::string& text) {
      entries_.push_back((type == EventType::kWarning ? "W " : "I ") + text);
    });
  }
  void Run(DatabaseEvents& events, const std::vector<Round>& rounds) {
    const DatabaseEvents::Clock::time_point start{};
    for (const Round& round : rounds) {
      entries_.clear();
      events.Round({round.a, round.b}, round.in_use, start + round.at);
      EXPECT_EQ(entries_, round.entries) << "at " << round.at.count() << " s";
    }
  }

 private:
  std::vector<std::string> entries_;
};

// A stop of the server in use and its start: lost, failover; back,
// failback; each once, the loss and the failover with the reason.
TEST(DatabaseEventsTest, FailoverAndFailback) {
  Recorder recorder;
  DatabaseEvents events = recorder.Events();
  events.StartOn(0);
  recorder.Run(
      events, {
                  {0s, kAnswers, kAnswers, 0, {}},
                  {1s,
                   Fails("Lost connection"),
                   kAnswers,
                   1,
                   {"W Database server a lost: Lost connection",
                    "W Lookups moved from database server a to b: Lost connection"}},
                  // Still down, not tried: nothing new.
                  {2s, kNotTried, kAnswers, 1, {}},
                  {3s, Fails("Can't connect"), kAnswers, 1, {}},
                  {4s, kAnswers, kAnswers, 1, {"I Database server a is back"}},
                  {5s, kAnswers, kAnswers, 0, {"I Lookups moved back from database server b to a"}},
                  // The other one lost: no move, the lookups are not on it.
                  {6s,
                   kAnswers,
                   Fails("Server shutdown in progress"),
                   0,
                   {"W Database server b lost: Server shutdown in progress"}},
              });
}

// Nothing answers: no move, until one does.
TEST(DatabaseEventsTest, NothingAnswers) {
  Recorder recorder;
  DatabaseEvents events = recorder.Events();
  events.StartOn(0);
  recorder.Run(
      events,
      {
          {0s,
           Fails("Gone"),
           Fails("Refused"),
           kNone,
           {"W Database server a lost: Gone", "W Database server b lost: Refused"}},
          {1s,
           kNotTried,
           kAnswers,
           1,
           {"I Database server b is back", "W Lookups moved from database server a to b: Gone"}},
      });
}

// A server seen failing first is lost (the start passed it over), one seen
// answering first says nothing; the start's server is no move.
TEST(DatabaseEventsTest, FirstSight) {
  Recorder recorder;
  DatabaseEvents events = recorder.Events();
  events.StartOn(1);
  recorder.Run(events, {
                           {0s,
                            Fails("Access denied for user 'reader'"),
                            kAnswers,
                            1,
                            {"W Database server a lost: Access denied for user 'reader'"}},
                           {1s, kNotTried, kAnswers, 1, {}},
                       });
}

// A lag over MySQLMaxLag and back within it, of a server that answers; the
// lookups leave it for the lag.
TEST(DatabaseEventsTest, LagPastMaxLagAndCaughtUp) {
  Recorder recorder;
  DatabaseEvents events = recorder.Events(30s);
  events.StartOn(0);
  recorder.Run(events, {
                           {0s, Lags(0), Lags(0), 0, {}},
                           {1s, Lags(30), Lags(0), 0, {}},
                           {2s,
                            Lags(31.5),
                            Lags(0),
                            1,
                            {"W Database server a lags 31 s behind (MySQLMaxLag 30)",
                             "W Lookups moved from database server a to b: it lags 31 s behind "
                             "(MySQLMaxLag 30)"}},
                           // Not answering: its lag is no news.
                           {3s, Fails("Gone"), Lags(0), 1, {"W Database server a lost: Gone"}},
                           {4s,
                            Lags(0),
                            Lags(0),
                            0,
                            {"I Database server a is back",
                             "I Database server a caught up: 0 s behind (MySQLMaxLag 30)",
                             "I Lookups moved back from database server b to a"}},
                       });
  // MySQLMaxLag 0: no lag is ever too much.
  DatabaseEvents unchecked = recorder.Events(0s);
  recorder.Run(unchecked, {{0s, Lags(0), Lags(500), 0, {}}});
}

// Repeats within a minute are held back; the next entry of the kind says
// how many, and one held back that still holds at the end of its minute is
// written then. One that no longer holds is not, but counts.
TEST(DatabaseEventsTest, RepeatsAreHeldBackAndCounted) {
  Recorder recorder;
  DatabaseEvents events = recorder.Events();
  events.StartOn(0);
  recorder.Run(
      events,
      {
          {0s, kAnswers, Fails("Gone"), 0, {"W Database server b lost: Gone"}},
          {1s, kAnswers, kAnswers, 0, {"I Database server b is back"}},
          {2s, kAnswers, Fails("Gone again"), 0, {}},
          {3s, kAnswers, kAnswers, 0, {}},
          {4s, kAnswers, Fails("Gone once more"), 0, {}},
          {59s, kAnswers, kNotTried, 0, {}},
          // The minute of the first loss is over, and b is still
          // lost: the last one written, late, counting itself.
          {60s,
           kAnswers,
           kNotTried,
           0,
           {"W Database server b lost: Gone once more (2 more held back)"}},
          // The minute of "back" is over too, but b is not back:
          // not written, still counted.
          {61s, kAnswers, kNotTried, 0, {}},
          {62s, kAnswers, kAnswers, 0, {"I Database server b is back (1 more held back)"}},
          {63s, kAnswers, Fails("Gone"), 0, {}},
          {130s, kAnswers, Fails("Gone"), 0, {"W Database server b lost: Gone (1 more held back)"}},
      });
}

// Moves back and forth within a minute: the last word in the log is where
// the lookups are.
TEST(DatabaseEventsTest, HeldBackMovesEndWhereTheLookupsAre) {
  Recorder recorder;
  DatabaseEvents events = recorder.Events();
  events.StartOn(0);
  recorder.Run(
      events,
      {
          {0s,
           Fails("Gone"),
           kAnswers,
           1,
           {"W Database server a lost: Gone", "W Lookups moved from database server a to b: Gone"}},
          {1s,
           kAnswers,
           kAnswers,
           0,
           {"I Database server a is back", "I Lookups moved back from database server b to a"}},
          {2s, Fails("Gone"), kAnswers, 1, {}},
          {3s, kAnswers, kAnswers, 0, {}},
          {61s,
           kAnswers,
           kAnswers,
           0,
           {"I Database server a is back (1 more held back)",
            "I Lookups moved back from database server b to a (1 more held back)"}},
      });
}

}  // namespace
}  // namespace vireod
