// ReplicationTracker: what the replication positions of the database
// servers say, round after round: how far each one lags, and which of them
// the pool's connections may use.
//
// The front is, per replication domain, the highest position any server
// gave when last read (a server that stops answering keeps its last one).
// Each position of the front is kept with the time it was first seen; a
// server's lag is the time since the front first went past its position
// (0 when it has reached the front). A server without a position (none
// could be read, or it gave an empty one: no GTID) has no lag and is never
// held back.
//
// A server is held back while connections are open to later servers in the
// list and it has not reached, in every domain, the position those servers
// had when the move back was decided: the round before (or this round's,
// when it has reached that already). A server lags when its lag is over
// `max_lag` (0: never) while another server that answers is within it; if
// none is, every server lags but the least behind.
//
// Not thread safe: the prober's alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "lookup/gtid_position.h"

namespace vireod {

class ReplicationTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // The front's positions kept at most: under steady writes, more than an
  // hour of rounds. A server behind all of them counts as behind since the
  // oldest.
  static constexpr size_t kHistory = 4096;

  ReplicationTracker(size_t servers, std::chrono::seconds max_lag);

  // What this round's read of `server` gave: its position, or nullopt when
  // it gave none. A server not read keeps what it gave last.
  void Read(size_t server, std::optional<GtidPosition> position);

  // The front and each server's lag as of `now`, after the round's reads.
  void Update(Clock::time_point now);

  // Whether `server` gave a position when last read.
  bool Known(size_t server) const { return servers_[server].position.has_value(); }
  // Since when `server` has lagged: nullopt when it has reached the front
  // or has no position.
  std::optional<Clock::time_point> BehindSince(size_t server) const {
    return servers_[server].behind_since;
  }

  struct Choice {
    std::vector<bool> avoid;      // held back or lagging: used only when nothing else answers
    size_t preferred = SIZE_MAX;  // the first server that answers and is not avoided
  };
  // What this round decides, given the servers that answered it and the
  // pooled connections open to each (as many entries as servers).
  Choice Choose(const std::vector<bool>& answers, const std::vector<size_t>& connections,
                Clock::time_point now);

 private:
  struct Server {
    std::optional<GtidPosition> position;
    std::optional<Clock::time_point> behind_since;
    // What the later servers in use had when the move back here was
    // decided, last round.
    std::optional<GtidPosition> target;
  };
  struct Seen {
    GtidPosition position;
    Clock::time_point first_seen;
  };

  // The lags of the round, by the rule above.
  std::vector<bool> Lagging(const std::vector<bool>& answers, Clock::time_point now) const;
  bool HeldBack(size_t server, const std::vector<size_t>& connections);
  void Remember(const GtidPosition& front, Clock::time_point now);

  const std::chrono::seconds max_lag_;
  std::vector<Server> servers_;
  // The front as it moved, oldest first; each position includes the ones
  // before it.
  std::deque<Seen> history_;
};

}  // namespace vireod
