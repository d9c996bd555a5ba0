#include "lookup/replication_tracker.h"

#include <algorithm>
#include <utility>

namespace vireod {

ReplicationTracker::ReplicationTracker(size_t servers, std::chrono::seconds max_lag)
    : max_lag_(max_lag), servers_(servers) {}

void ReplicationTracker::Read(size_t server, std::optional<GtidPosition> position) {
  servers_[server].position = std::move(position);
}

void ReplicationTracker::Update(Clock::time_point now) {
  GtidPosition front;
  bool any = false;
  for (const Server& server : servers_) {
    if (!server.position) continue;
    front.Join(*server.position);
    any = true;
  }
  if (any) Remember(front, now);
  for (Server& server : servers_) {
    server.behind_since.reset();
    if (!any || !server.position || server.position->Reached(front)) continue;
    // The oldest position of the front this server lacks; the newest one
    // (the front) is one of them.
    const auto lacked = std::partition_point(
        history_.begin(), history_.end(),
        [&](const Seen& seen) { return server.position->Reached(seen.position); });
    server.behind_since = lacked->first_seen;
  }
}

void ReplicationTracker::Remember(const GtidPosition& front, Clock::time_point now) {
  if (!history_.empty() && history_.back().position == front) return;
  // A server that went back (restored, replaced) takes the front back with
  // it: the positions past the new front are forgotten, and it counts as
  // seen when the first of them was.
  Clock::time_point first_seen = now;
  while (!history_.empty() && !front.Reached(history_.back().position)) {
    first_seen = history_.back().first_seen;
    history_.pop_back();
  }
  if (!history_.empty() && history_.back().position == front) return;
  history_.push_back({front, first_seen});
  if (history_.size() > kHistory) {
    // The oldest goes; a server behind the next one lags since the oldest
    // time all the same.
    history_[1].first_seen = history_[0].first_seen;
    history_.pop_front();
  }
}

std::vector<bool> ReplicationTracker::Lagging(const std::vector<bool>& answers,
                                              Clock::time_point now) const {
  const size_t count = servers_.size();
  std::vector<bool> lagging(count, false);
  if (max_lag_.count() == 0) return lagging;
  std::vector<Clock::duration> lag(count, Clock::duration::zero());
  bool any_within = false;
  size_t least = SIZE_MAX;  // of the servers that answer
  for (size_t i = 0; i < count; ++i) {
    if (servers_[i].behind_since) lag[i] = now - *servers_[i].behind_since;
    if (!answers[i]) continue;
    if (lag[i] <= max_lag_) any_within = true;
    if (least == SIZE_MAX || lag[i] < lag[least]) least = i;
  }
  // Nothing answers: nothing to prefer to a lagging server.
  if (least == SIZE_MAX) return lagging;
  for (size_t i = 0; i < count; ++i) lagging[i] = lag[i] > max_lag_ && (any_within || i != least);
  return lagging;
}

bool ReplicationTracker::HeldBack(size_t server, const std::vector<size_t>& connections) {
  GtidPosition in_use;
  bool later_in_use = false;
  for (size_t later = server + 1; later < servers_.size(); ++later) {
    if (connections[later] == 0 || !servers_[later].position) continue;
    in_use.Join(*servers_[later].position);
    later_in_use = true;
  }
  Server& s = servers_[server];
  const std::optional<GtidPosition> target =
      std::exchange(s.target, later_in_use ? std::optional(in_use) : std::nullopt);
  if (!later_in_use || !s.position) return false;
  return !s.position->Reached(in_use) && !(target && s.position->Reached(*target));
}

ReplicationTracker::Choice ReplicationTracker::Choose(const std::vector<bool>& answers,
                                                      const std::vector<size_t>& connections,
                                                      Clock::time_point now) {
  Choice choice;
  const std::vector<bool> lagging = Lagging(answers, now);
  choice.avoid.resize(servers_.size());
  for (size_t i = 0; i < servers_.size(); ++i) {
    choice.avoid[i] = HeldBack(i, connections) || lagging[i];
    if (choice.preferred == SIZE_MAX && answers[i] && !choice.avoid[i]) choice.preferred = i;
  }
  return choice;
}

}  // namespace vireod
