/*
 * Turns successive snapshots of the database servers into log entries by comparing each with the
 * state remembered from earlier rounds, so only changes are reported. A round updates the servers'
 * state first, then the server in use, and last releases held entries, because the later steps
 * read what the earlier ones stored. Each server has one slot per kind of entry, which limits how
 * often that kind is written and keeps the latest text held back.
 */
#include "lookup/database_events.h"

#include <cmath>
#include <utility>

#include "common/repeat_limiter.h"

namespace vireod {

DatabaseEvents::DatabaseEvents(std::vector<std::string> hosts, std::chrono::seconds max_lag,
                               Report report)
    : hosts_(std::move(hosts)),
      max_lag_(max_lag),
      report_(std::move(report)),
      servers_(hosts_.size()) {}

// Rounds down, so a lag of 30.5 against a limit of 30 is reported as "30 s behind (MySQLMaxLag
// 30)".
std::string DatabaseEvents::LagText(double lag) const {
  return std::to_string(static_cast<int64_t>(std::floor(lag))) + " s behind (MySQLMaxLag " +
         std::to_string(max_lag_.count()) + ")";
}

void DatabaseEvents::Round(const std::vector<Seen>& seen, size_t in_use, Clock::time_point now) {
  for (size_t host = 0; host < servers_.size() && host < seen.size(); ++host) {
    Server& server = servers_[host];
    const Seen& round = seen[host];
    // Only the change to down is news: while the server stays down, the first reason is kept, and
    // LeftBecause gives it for a failover.
    if (round.state == Seen::kFails && server.up != Up::kDown) {
      server.up = Up::kDown;
      server.reason = round.reason;
      Emit(host, kLost, "Database server " + hosts_[host] + " lost: " + round.reason, SIZE_MAX,
           now);
    } else if (round.state == Seen::kAnswers && server.up != Up::kUp) {
      if (server.up == Up::kDown)
        Emit(host, kBack, "Database server " + hosts_[host] + " is back", SIZE_MAX, now);
      server.up = Up::kUp;
    }
    // The lag of a server that answers now; one that does not keeps its
    // last position, and its loss is the news.
    if (max_lag_.count() == 0 || round.state != Seen::kAnswers || !round.lag_seconds) continue;
    server.lag = *round.lag_seconds;
    // A lag equal to the limit does not count as lagging.
    const bool lagging = server.lag > static_cast<double>(max_lag_.count());
    if (lagging == server.lagging) continue;
    server.lagging = lagging;
    Emit(host, lagging ? kLagging : kCaughtUp,
         "Database server " + hosts_[host] + (lagging ? " lags " : " caught up: ") +
             LagText(server.lag),
         SIZE_MAX, now);
  }
  // When no server answers, in_use_ keeps the last one used, so going from 0 to none to 1 is
  // reported as a move from 0 to 1.
  if (in_use < servers_.size()) {
    if (in_use_ < servers_.size() && in_use != in_use_) {
      const size_t from = in_use_;
      // A higher index is a less preferred server, so moving up is a failover and moving down a
      // failback.
      if (in_use > from) {
        Emit(from, kFailover,
             "Lookups moved from database server " + hosts_[from] + " to " + hosts_[in_use] + ": " +
                 LeftBecause(from),
             in_use, now);
      } else {
        Emit(in_use, kFailback,
             "Lookups moved back from database server " + hosts_[from] + " to " + hosts_[in_use],
             in_use, now);
      }
    }
    // The first server in use is where the start put the lookups: no move.
    in_use_ = in_use;
  }
  Flush(now);
}

std::string DatabaseEvents::LeftBecause(size_t host) const {
  const Server& server = servers_[host];
  if (server.up == Up::kDown) return server.reason;
  if (server.lagging) return "it lags " + LagText(server.lag);
  // Answering and within MySQLMaxLag, the server in use is left only when
  // connections went to later servers meanwhile and it has not reached
  // what they have.
  return "it is behind the servers that took its connections";
}

void DatabaseEvents::Emit(size_t host, Kind kind, std::string text, size_t target,
                          Clock::time_point now) {
  Slot& slot = servers_[host].slots[kind];
  // Say a loss is written at 0 s and another comes at 20 s: the second is held, with a count of 1.
  // If the server is still down in the first round from 60 s on, Flush writes it with that count.
  // If it is up by then, the text is dropped but the count stays for the next loss.
  if (!slot.written || now - *slot.written >= kInterval) {
    Write(kind, text, slot.held);
    slot = Slot{now, 0, std::nullopt, SIZE_MAX};
    return;
  }
  ++slot.held;
  slot.pending = std::move(text);
  slot.target = target;
}

void DatabaseEvents::Flush(Clock::time_point now) {
  for (size_t host = 0; host < servers_.size(); ++host) {
    for (int kind = 0; kind < kKinds; ++kind) {
      Slot& slot = servers_[host].slots[kind];
      // A pending text implies an earlier written entry, since Emit holds back only after one, so
      // written can be dereferenced here.
      if (!slot.pending || now - *slot.written < kInterval) continue;
      if (StillHolds(host, static_cast<Kind>(kind), slot.target)) {
        // Written late, it counts itself among those held back.
        Write(static_cast<Kind>(kind), *slot.pending, slot.held);
        slot = Slot{now, 0, std::nullopt, SIZE_MAX};
      } else {
        // Its count goes with the next one of its kind.
        slot.pending.reset();
      }
    }
  }
}

// Judges a held entry by the state now, not when it was held. A move holds only while the lookups
// are still on the server it names; the target is ignored for the other kinds.
bool DatabaseEvents::StillHolds(size_t host, Kind kind, size_t target) const {
  const Server& server = servers_[host];
  switch (kind) {
    case kLost:
      return server.up == Up::kDown;
    case kBack:
      return server.up == Up::kUp;
    case kFailover:
    case kFailback:
      return in_use_ == target;
    case kLagging:
      return server.lagging;
    case kCaughtUp:
      return !server.lagging;
    case kKinds:
      break;
  }
  return false;
}

void DatabaseEvents::Write(Kind kind, const std::string& text, uint64_t held) {
  // Calling an empty std::function would throw; without a report the slots are still updated as if
  // the entry had been written.
  if (!report_) return;
  const bool bad = kind == kLost || kind == kFailover || kind == kLagging;
  report_(bad ? EventType::kWarning : EventType::kInfo,
          held == 0 ? text : text + " " + HeldBackText(held));
}

}  // namespace vireod
