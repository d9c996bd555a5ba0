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

}  // namespace

DatabaseProber::DatabaseProber(DatabasePool& pool, std::chrono::seconds max_lag,
                               DatabasePool::Warn warn)
    : pool_(pool),
      servers_(pool.servers()),
      warn_(std::move(warn)),
      tracker_(servers_.size(), max_lag),
      watches_(servers_.size()),
      next_attempt_(servers_.size(), Clock::time_point::min()),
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
  std::vector<bool> answers(count, false);
  for (size_t host = 0; host < count && !pool_.stopping(); ++host) {
    std::optional<GtidPosition> position;
    if (!Watch(host, &position)) continue;
    answers[host] = !servers_.Down(host);
    if (!position && !warned_[host]) {
      warned_[host] = true;
      if (warn_)
        warn_("Database server " + servers_.HostText(host) +
              " gives no replication position (@@gtid_current_pos): its lag is not known, and "
              "connections come back to it as soon as it answers");
    }
    tracker_.Read(host, std::move(position));
  }
  if (pool_.stopping()) return;
  const Clock::time_point now = Clock::now();
  tracker_.Update(now);
  const std::vector<size_t> open_on = pool_.OpenOn();
  const std::vector<size_t> connections(open_on.begin(), open_on.begin() + count);
  const ReplicationTracker::Choice choice = tracker_.Choose(answers, connections, now);
  for (size_t host = 0; host < count; ++host) {
    servers_.SetAvoided(host, choice.avoid[host]);
    servers_.SetLag(host, tracker_.Known(host), tracker_.BehindSince(host));
  }
  // Up only now, when lookups that reconnect know whether to avoid it.
  for (size_t host = 0; host < count; ++host)
    if (answers[host]) servers_.MarkUp(host);
  MoveTo(choice.preferred, open_on);
}

bool DatabaseProber::Watch(size_t host, std::optional<GtidPosition>* position) {
  DatabaseConnection& watch = watches_[host];
  const Clock::time_point begin = Clock::now();
  if (!watch.open()) {
    if (servers_.Down(host) || begin < next_attempt_[host]) return false;
    next_attempt_[host] = begin + kProbeInterval;
    if (!servers_.Open(watch, host, nullptr, /*mark_up=*/false)) return false;
  }
  std::optional<std::string> text;
  const Clock::time_point asked = Clock::now();
  const unsigned int error = watch.QueryValue("SELECT @@gtid_current_pos", &text);
  if (ConnectionLost(error)) {
    watch.Close();
    // Silent for the whole time limit: down, as a lookup would find it.
    if (servers_.TimedOut(Clock::now() - asked)) {
      servers_.MarkDown(host);
    } else {
      servers_.MarkFailed(host);
    }
    return false;
  }
  // Any other error (no such variable: not MariaDB), NULL, text that is no
  // position, or the empty position (no GTID yet): no position.
  if (error == 0 && text) *position = GtidPosition::Parse(*text);
  if (*position && (*position)->empty()) position->reset();
  return true;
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
    if (const unsigned int error = pool_.Adopt(std::move(spare))) {
      // A server that cannot run the statements is no better than the one
      // in use.
      if (ConnectionLost(error)) servers_.MarkFailed(host);
      break;
    }
  }
}

}  // namespace vireod
