#include "lookup/database_prober.h"

#include <mysql.h>

#include <string>
#include <utility>

namespace vireod {
namespace {

// How often the positions are read.
constexpr auto kWatchInterval = std::chrono::seconds(1);
// How often a server whose watch is closed is tried again.
constexpr auto kProbeInterval = std::chrono::seconds(3);
// How often an open watch is opened afresh.
constexpr auto kRenewInterval = std::chrono::seconds(10);

std::vector<std::string> HostTexts(const DatabaseServers& servers) {
  std::vector<std::string> hosts;
  for (size_t host = 0; host < servers.size(); ++host) hosts.push_back(servers.HostText(host));
  return hosts;
}

// The server holding most of the pooled connections (the first of equals);
// kNoHost when none is open.
size_t Busiest(const std::vector<size_t>& open_on) {
  size_t busiest = kNoHost;
  for (size_t host = 0; host + 1 < open_on.size(); ++host)
    if (open_on[host] > 0 && (busiest == kNoHost || open_on[host] > open_on[busiest]))
      busiest = host;
  return busiest;
}

}  // namespace

DatabaseProber::DatabaseProber(DatabasePool& pool, std::chrono::seconds max_lag,
                               DatabasePool::Report report)
    : pool_(pool),
      servers_(pool.servers()),
      report_(std::move(report)),
      tracker_(servers_.size(), max_lag),
      events_(HostTexts(servers_), servers_.size() > 1 ? max_lag : std::chrono::seconds(0),
              report_),
      watches_(servers_.size()),
      next_attempt_(servers_.size(), Clock::time_point::min()),
      renew_at_(servers_.size(), Clock::time_point::min()),
      warned_(servers_.size(), false),
      thread_([this] { Run(); }) {}

DatabaseProber::~DatabaseProber() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.NotifyAll();
  thread_.join();
}

void DatabaseProber::Run() {
  mysql_thread_init();
  // Where the start put the lookups is no move.
  events_.StartOn(Busiest(pool_.OpenOn()));
  for (;;) {
    Round();
    MutexLock lock(mutex_);
    const Clock::time_point until = Clock::now() + kWatchInterval;
    while (!stop_ && Clock::now() < until) wake_.WaitFor(mutex_, until - Clock::now());
    if (stop_) break;
  }
  // Spares left over and the watches are closed on this thread, which
  // opened them.
  pool_.Prefer(kNoHost).clear();
  watches_.clear();
  mysql_thread_end();
}

void DatabaseProber::Round() {
  const size_t count = servers_.size();
  const bool several = count > 1;
  std::vector<DatabaseEvents::Seen> seen(count);
  std::vector<bool> answers(count, false);
  for (size_t host = 0; host < count && !pool_.stopping(); ++host) {
    std::optional<GtidPosition> position;
    Watch(host, &position, &seen[host]);
    if (seen[host].state != DatabaseEvents::Seen::kAnswers) {
      // Not tried (closed and not due, or down): what the lookups found.
      if (seen[host].state == DatabaseEvents::Seen::kNotTried && servers_.Failed(host))
        seen[host] = {DatabaseEvents::Seen::kFails, servers_.Reason(host), std::nullopt};
      continue;
    }
    answers[host] = !servers_.Down(host);
    if (!several) continue;
    if (!position && !warned_[host]) {
      warned_[host] = true;
      if (report_)
        report_(EventType::kWarning,
                "Database server " + servers_.HostText(host) +
                    " gives no replication position (@@gtid_current_pos): its lag is not known, "
                    "and connections come back to it as soon as it answers");
    }
    tracker_.Read(host, std::move(position));
  }
  if (pool_.stopping()) return;
  pool_.CloseDead();
  const Clock::time_point now = Clock::now();
  if (!several) {
    if (answers[0]) servers_.MarkUp(0);
    events_.Round(seen, kNoHost, now);
    return;
  }
  tracker_.Update(now);
  const std::vector<size_t> open_on = pool_.OpenOn();
  const std::vector<size_t> connections(open_on.begin(), open_on.begin() + count);
  const ReplicationTracker::Choice choice = tracker_.Choose(answers, connections, now);
  for (size_t host = 0; host < count; ++host) {
    servers_.SetAvoided(host, choice.avoid[host]);
    servers_.SetLag(host, tracker_.Known(host), tracker_.BehindSince(host));
    seen[host].lag_seconds = LagOf(host, now);
  }
  // Up only now, when lookups that reconnect know whether to avoid it.
  for (size_t host = 0; host < count; ++host)
    if (answers[host]) servers_.MarkUp(host);
  MoveTo(choice.preferred, open_on);
  events_.Round(seen, choice.preferred, now);
}

std::optional<double> DatabaseProber::LagOf(size_t host, Clock::time_point now) const {
  if (!tracker_.Known(host)) return std::nullopt;
  const std::optional<Clock::time_point> behind = tracker_.BehindSince(host);
  return behind ? std::chrono::duration<double>(now - *behind).count() : 0.0;
}

bool DatabaseProber::OpenWatch(size_t host, Clock::time_point now, DatabaseEvents::Seen* seen) {
  renew_at_[host] = now + kRenewInterval;
  next_attempt_[host] = now + kProbeInterval;
  DatabaseConnection fresh;
  std::string reason;
  if (!servers_.Open(fresh, host, &reason, /*mark_up=*/false)) {
    // The old watch goes too: a server that lets no one in is not up.
    watches_[host].Close();
    *seen = {DatabaseEvents::Seen::kFails, std::move(reason), std::nullopt};
    return false;
  }
  watches_[host] = std::move(fresh);
  return true;
}

void DatabaseProber::Watch(size_t host, std::optional<GtidPosition>* position,
                           DatabaseEvents::Seen* seen) {
  DatabaseConnection& watch = watches_[host];
  const Clock::time_point begin = Clock::now();
  // Closed by the server while idle (its wait_timeout, a KILL): no failure
  // of the server's; a shutdown shows when it is opened again.
  if (watch.PeerClosed()) {
    watch.Close();
    next_attempt_[host] = Clock::time_point::min();
  }
  if (!watch.open()) {
    if (servers_.Down(host) || begin < next_attempt_[host]) return;
    if (!OpenWatch(host, begin, seen)) return;
  } else if (begin >= renew_at_[host]) {
    if (!OpenWatch(host, begin, seen)) return;
  }
  std::optional<std::string> text;
  const Clock::time_point asked = Clock::now();
  const unsigned int error = watch.QueryValue("SELECT @@gtid_current_pos", &text);
  if (ConnectionLost(error)) {
    std::string reason = watch.ErrorText();
    watch.Close();
    // Silent for the whole time limit: down, as a lookup would find it.
    if (servers_.TimedOut(Clock::now() - asked)) {
      reason = servers_.SilentReason(std::move(reason));
      servers_.MarkDown(host, reason);
    } else {
      servers_.MarkFailed(host, reason);
    }
    *seen = {DatabaseEvents::Seen::kFails, std::move(reason), std::nullopt};
    return;
  }
  seen->state = DatabaseEvents::Seen::kAnswers;
  // Any other error (no such variable: not MariaDB), NULL, text that is no
  // position, or the empty position (no GTID yet): no position.
  if (error == 0 && text) *position = GtidPosition::Parse(*text);
  if (*position && (*position)->empty()) position->reset();
}

void DatabaseProber::MoveTo(size_t host, const std::vector<size_t>& open_on) {
  // Spares that no release took since the last round are not needed (or
  // are stuck on a silent server): they go, and this round decides afresh.
  pool_.Prefer(host).clear();
  if (host == kNoHost) return;
  size_t wanted = 0;
  for (size_t other = 0; other < open_on.size(); ++other)
    if (other != host) wanted += open_on[other];
  for (size_t made = 0; made < wanted && !pool_.stopping(); ++made) {
    DatabaseConnection spare;
    if (!servers_.Open(spare, host)) break;
    std::string reason;
    if (const unsigned int error = pool_.Adopt(std::move(spare), &reason)) {
      // A server that cannot run the statements is no better than the one
      // in use.
      if (ConnectionLost(error)) servers_.MarkFailed(host, std::move(reason));
      break;
    }
  }
}

}  // namespace vireod
