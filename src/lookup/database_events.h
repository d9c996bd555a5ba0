// DatabaseEvents: what the prober's rounds show of the database servers, as
// log entries, each naming the server and, for a loss, the client library's
// reason:
//
//   Warning  "Database server HOST lost: REASON"
//   Info     "Database server HOST is back"
//   Warning  "Lookups moved from database server A to B: REASON"   (a failover)
//   Info     "Lookups moved back from database server B to A"      (a failback)
//   Warning  "Database server HOST lags N s behind (MySQLMaxLag M)"
//   Info     "Database server HOST caught up: N s behind (MySQLMaxLag M)"
//
// A server first seen failing is lost too (one that refused the login at
// the start); one first seen answering says nothing. A lag is reported only
// of a server that answers, and only with MySQLMaxLag on.
//
// Each kind of entry is written at most once a minute per server (a
// failover under the server left, a failback under the server come back
// to); the others are held back and counted, and the next entry of that
// kind for that server ends with how many: " (3 more held back)". The last
// entry held back that still says how things are when its minute is over
// is written then (late, and counting itself), so that the log's last word
// on a server never stays one that no longer holds.
//
// Not thread safe: the prober's alone.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logging/event_log.h"

namespace vireod {

class DatabaseEvents {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the entries go.
  using Report = std::function<void(EventType, const std::string&)>;

  static constexpr Clock::duration kInterval = std::chrono::minutes(1);

  // `hosts`: the servers as the configuration wrote them; a lag over
  // `max_lag` is reported (0: never).
  DatabaseEvents(std::vector<std::string> hosts, std::chrono::seconds max_lag, Report report);

  // What a round found of one server.
  struct Seen {
    enum State { kNotTried, kAnswers, kFails };
    State state = kNotTried;            // kNotTried: as it was
    std::string reason;                 // kFails: the client library's
    std::optional<double> lag_seconds;  // when its lag is known
  };
  // The server the start put the lookups on: no move.
  void StartOn(size_t in_use) { in_use_ = in_use; }
  // One round: what it found of each server (as many as `hosts`), and the
  // server the lookups are to use (SIZE_MAX: none answers).
  void Round(const std::vector<Seen>& servers, size_t in_use, Clock::time_point now);

 private:
  enum Kind { kLost, kBack, kFailover, kFailback, kLagging, kCaughtUp, kKinds };
  enum class Up { kUnknown, kUp, kDown };
  // One kind of entry about one server.
  struct Slot {
    std::optional<Clock::time_point> written;  // the last one
    uint64_t held = 0;                         // since then
    std::optional<std::string> pending;        // the last one held back
    size_t target = SIZE_MAX;                  // a pending move's server moved to
  };
  struct Server {
    Up up = Up::kUnknown;
    std::string reason;  // of the loss
    bool lagging = false;
    double lag = 0;
    std::array<Slot, kKinds> slots;
  };

  // The entry of `kind` about `host`, written now or held back.
  void Emit(size_t host, Kind kind, std::string text, size_t target, Clock::time_point now);
  // Writes what was held back and still holds, once its minute is over.
  void Flush(Clock::time_point now);
  bool StillHolds(size_t host, Kind kind, size_t target) const;
  void Write(Kind kind, const std::string& text, uint64_t held);
  // Why the lookups left `host`.
  std::string LeftBecause(size_t host) const;
  std::string LagText(double lag) const;

  const std::vector<std::string> hosts_;
  const std::chrono::seconds max_lag_;
  const Report report_;
  std::vector<Server> servers_;
  size_t in_use_ = SIZE_MAX;
};

}  // namespace vireod
