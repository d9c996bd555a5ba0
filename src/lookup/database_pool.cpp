#include "lookup/database_pool.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>

namespace vireod {
namespace {

using Clock = std::chrono::steady_clock;

// After a failed attempt to reach a server, lookups in this window do not
// try it again: a down server costs them nothing.
constexpr auto kDownWindow = std::chrono::seconds(1);
// How often the prober tries the servers earlier than the ones in use.
constexpr auto kProbeInterval = std::chrono::seconds(3);

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The errors that mean the connection is gone, not that the statement failed.
bool ConnectionLost(unsigned int error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST ||
         error == CR_SERVER_LOST_EXTENDED || error == ER_CONNECTION_KILLED ||
         error == ER_SERVER_SHUTDOWN || error == ER_UNKNOWN_STMT_HANDLER;
}

// With several servers a lookup must be able to try more than one within
// its time limit.
std::chrono::seconds AttemptLimit(std::chrono::seconds time_limit, size_t servers) {
  if (servers <= 1) return time_limit;
  return std::max(std::chrono::seconds(1), time_limit / 3);
}

}  // namespace

// What the lookups and the prober know of one server. Every field is an
// atomic of its own: they are read and written without a lock.
struct DatabasePool::Server {
  enum State { kUnknown, kUp, kFailed };

  explicit Server(DatabaseHost host) : where(std::move(host)) {}

  const DatabaseHost where;
  std::atomic<int64_t> down_until{0};  // steady-clock ns: no attempts before
  std::atomic<bool> reconnecting{false};
  std::atomic<int> state{kUnknown};
  std::atomic<uint64_t> connects{0}, connect_failures{0};
};

DatabasePool::DatabasePool(DatabaseLogin login, size_t connections, std::chrono::seconds time_limit,
                           ReadySpare ready_spare)
    : login_(std::move(login)),
      time_limit_(time_limit),
      attempt_limit_(AttemptLimit(time_limit, std::max<size_t>(1, login_.hosts.size()))),
      pool_size_(std::max<size_t>(1, connections)),
      ready_spare_(std::move(ready_spare)) {
  for (const DatabaseHost& host : login_.hosts) servers_.push_back(std::make_unique<Server>(host));
  // No host is the client library's default one.
  if (servers_.empty()) servers_.push_back(std::make_unique<Server>(DefaultPortHost("")));
  MutexLock lock(pool_mutex_);
  open_on_.assign(servers_.size() + 1, 0);
  free_.resize(pool_size_);
  open_on_.back() = pool_size_;
}

DatabasePool::~DatabasePool() { Shutdown(); }

void DatabasePool::Shutdown() {
  stopping_ = true;
  std::thread prober;
  {
    MutexLock lock(prober_mutex_);
    prober_stop_ = true;
    prober = std::move(prober_);
  }
  prober_wake_.NotifyAll();
  if (prober.joinable()) prober.join();
}

std::string DatabasePool::HostText(size_t host) const {
  return servers_[std::min(host, servers_.size() - 1)]->where.text;
}

bool DatabasePool::Down(size_t host) const {
  return Nanos(Clock::now()) < servers_[host]->down_until.load();
}

bool DatabasePool::AllDown() const {
  for (size_t host = 0; host < servers_.size(); ++host)
    if (!Down(host)) return false;
  return true;
}

void DatabasePool::MarkDown(size_t host) {
  servers_[host]->down_until = Nanos(Clock::now() + kDownWindow);
  MarkFailed(host);
}

void DatabasePool::MarkFailed(size_t host) {
  servers_[host]->state = Server::kFailed;
  last_failed_ = host;
}

void DatabasePool::MarkUp(size_t host) {
  // Read first: every lookup passes here, and a store would make them all
  // write one cache line.
  std::atomic<int>& state = servers_[host]->state;
  if (state.load(std::memory_order_relaxed) != Server::kUp) state = Server::kUp;
}

bool DatabasePool::Open(DatabaseConnection& c, size_t host, std::string* error) {
  Server& server = *servers_[host];
  if (!c.Open(server.where, host, login_, attempt_limit_, error)) {
    server.connect_failures.fetch_add(1, std::memory_order_relaxed);
    MarkDown(host);
    return false;
  }
  server.connects.fetch_add(1, std::memory_order_relaxed);
  MarkUp(host);
  return true;
}

bool DatabasePool::Connect(std::string* error, std::string* failed_host) {
  std::vector<DatabaseConnection> all;
  while (all.size() < pool_size_) all.push_back(Acquire());
  // The first decides the start: any server that answers will do. One of
  // the others that fails now is opened by a later lookup.
  size_t failed = last_failed_;
  std::string errors;
  const bool ok = Reopen(all.front(), nullptr, &failed, &errors);
  if (ok) {
    for (size_t i = 1; i < all.size(); ++i) Reopen(all[i], nullptr, &failed, nullptr);
  } else {
    if (error != nullptr) *error = errors;
    if (failed_host != nullptr) *failed_host = HostText(failed);
  }
  for (DatabaseConnection& c : all) Release(std::move(c));
  if (servers_.size() > 1) {
    MutexLock lock(prober_mutex_);
    if (!prober_stop_ && !prober_.joinable()) prober_ = std::thread([this] { Probe(); });
  }
  return ok;
}

DatabaseConnection DatabasePool::Acquire() {
  MutexLock lock(pool_mutex_);
  while (free_.empty()) released_.Wait(pool_mutex_);
  DatabaseConnection c = std::move(free_.back());
  free_.pop_back();
  return c;
}

void DatabasePool::Release(DatabaseConnection c) {
  DatabaseConnection retired;
  {
    MutexLock lock(pool_mutex_);
    auto best = std::min_element(spares_.begin(), spares_.end(),
                                 [](const DatabaseConnection& a, const DatabaseConnection& b) {
                                   return a.host() < b.host();
                                 });
    if (best != spares_.end() && best->host() < c.host()) {
      --open_on_[std::min(c.host(), servers_.size())];
      ++open_on_[best->host()];
      retired = std::move(c);
      c = std::move(*best);
      spares_.erase(best);
    }
    free_.push_back(std::move(c));
  }
  released_.NotifyOne();
  // `retired` closes here, outside the lock: mysql_close talks to its server.
}

void DatabasePool::ClosePooled(DatabaseConnection& c) {
  const size_t host = c.host();
  c.Close();
  MutexLock lock(pool_mutex_);
  --open_on_[std::min(host, servers_.size())];
  ++open_on_.back();
}

void DatabasePool::CloseFree(size_t host) {
  std::vector<DatabaseConnection> stale;
  {
    MutexLock lock(pool_mutex_);
    for (auto it = free_.begin(); it != free_.end();) {
      if (it->host() == host) {
        stale.push_back(std::move(*it));
        it = free_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (DatabaseConnection& c : stale) {
    ClosePooled(c);
    Release(std::move(c));
  }
}

bool DatabasePool::Reopen(DatabaseConnection& c, const Deadline* deadline, size_t* failed,
                          std::string* errors) {
  // Servers known to answer first, in order; then those that failed, which
  // may be back. An attempt starts only while the lookup has time for it.
  for (const bool failed_pass : {false, true}) {
    for (size_t host = 0; host < servers_.size(); ++host) {
      Server& server = *servers_[host];
      const bool failed_before = server.state == Server::kFailed;
      if (failed_before != failed_pass) continue;
      if (stopping_) return false;
      if (Down(host)) {
        *failed = host;
        continue;
      }
      if (deadline != nullptr && servers_.size() > 1 && Clock::now() + attempt_limit_ > *deadline)
        return false;
      // One lookup at a time tries a server that failed; the others move on.
      if (failed_before && server.reconnecting.exchange(true)) {
        *failed = host;
        continue;
      }
      std::string error;
      const bool ok = Open(c, host, &error);
      if (failed_before) server.reconnecting = false;
      if (ok) {
        MutexLock lock(pool_mutex_);
        --open_on_.back();
        ++open_on_[host];
        return true;
      }
      *failed = host;
      if (errors != nullptr) {
        if (servers_.size() > 1) {
          if (!errors->empty()) *errors += "; ";
          *errors += server.where.text + ": ";
        }
        *errors += error;
      }
    }
  }
  return false;
}

DatabasePool::Run DatabasePool::RunOnce(Runner runner, void* run, DatabaseConnection& c) {
  const Clock::time_point begin = Clock::now();
  const unsigned int error = runner(run, c);
  if (error == 0) return Run::kRan;
  if (!ConnectionLost(error)) return Run::kFailed;
  // A server that answered nothing for the whole time limit is not one to
  // spend another on.
  const auto margin = std::min<Clock::duration>(std::chrono::milliseconds(500), attempt_limit_ / 4);
  return Clock::now() - begin >= attempt_limit_ - margin ? Run::kTimedOut : Run::kLost;
}

DatabasePool::Outcome DatabasePool::UseWith(Runner runner, void* run, std::string* failed_host) {
  size_t failed = last_failed_;
  Outcome outcome = Outcome::kConnectFailed;
  if (stopping_ || AllDown()) {
    if (failed_host != nullptr) *failed_host = HostText(failed);
    return outcome;
  }
  const Deadline deadline = Clock::now() + time_limit_;
  DatabaseConnection c = Acquire();
  // A connection to a server that has just failed for another lookup would
  // only fail again: it moves on at once.
  if (c.open() && servers_.size() > 1 && Down(c.host())) ClosePooled(c);
  bool reopened = false;  // a lost connection was opened again in this lookup
  size_t runs = 0;
  bool open = c.open();
  if (!open && Reopen(c, &deadline, &failed, nullptr)) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    open = true;
  }
  while (open) {
    const size_t host = c.host();
    const Run result = RunOnce(runner, run, c);
    if (result == Run::kRan) {
      MarkUp(host);
      outcome = Outcome::kRan;
      break;
    }
    failed = host;
    if (result == Run::kFailed) {
      outcome = Outcome::kFailed;
      break;
    }
    ClosePooled(c);
    // Silent for the whole time limit: not to be tried for a while. Lost:
    // perhaps restarted, so worth one more attempt, after the servers
    // known to answer.
    if (result == Run::kTimedOut) {
      MarkDown(host);
      // The free connections to it would cost their lookups the same wait.
      if (servers_.size() > 1) CloseFree(host);
    } else {
      MarkFailed(host);
    }
    if (++runs <= servers_.size() && Reopen(c, &deadline, &failed, nullptr)) {
      reconnects_.fetch_add(1, std::memory_order_relaxed);
      reopened = true;
      continue;
    }
    outcome = reopened ? Outcome::kFailed : Outcome::kConnectFailed;
    break;
  }
  Release(std::move(c));
  if (outcome != Outcome::kRan && failed_host != nullptr) *failed_host = HostText(failed);
  return outcome;
}

std::vector<DatabaseHostStats> DatabasePool::HostStats() const {
  std::vector<size_t> open_on;
  {
    MutexLock lock(pool_mutex_);
    open_on = open_on_;
  }
  std::vector<DatabaseHostStats> stats;
  for (size_t host = 0; host < servers_.size(); ++host) {
    const Server& server = *servers_[host];
    stats.push_back({server.where.text, server.state == Server::kUp, open_on[host],
                     server.connects.load(std::memory_order_relaxed),
                     server.connect_failures.load(std::memory_order_relaxed)});
  }
  return stats;
}

void DatabasePool::Probe() {
  mysql_thread_init();
  for (;;) {
    {
      MutexLock lock(prober_mutex_);
      const Clock::time_point until = Clock::now() + kProbeInterval;
      while (!prober_stop_ && Clock::now() < until)
        prober_wake_.WaitFor(prober_mutex_, until - Clock::now());
      if (prober_stop_) break;
    }
    ProbeRound();
  }
  // Spares left over are closed on this thread, which opened them.
  std::vector<DatabaseConnection> spares;
  {
    MutexLock lock(pool_mutex_);
    spares.swap(spares_);
  }
  spares.clear();
  mysql_thread_end();
}

void DatabasePool::ProbeRound() {
  // A spare that no release took in a whole round is not needed (or its
  // connection is stuck on a silent server): it goes, and the round
  // decides afresh.
  std::vector<DatabaseConnection> retired;
  std::vector<size_t> open_on;
  {
    MutexLock lock(pool_mutex_);
    retired.swap(spares_);
    open_on = open_on_;
  }
  retired.clear();
  // The last server in use; closed connections count as later than all.
  size_t last = open_on.size();
  while (last > 0 && open_on[last - 1] == 0) --last;
  if (last == 0) return;
  --last;
  for (size_t host = 0; host < last; ++host) {
    if (stopping_) return;
    if (Down(host)) continue;
    // Every pooled connection on a later server is to move here.
    size_t wanted = 0;
    for (size_t later = host + 1; later < open_on.size(); ++later) wanted += open_on[later];
    size_t made = 0;
    while (made < wanted && !stopping_) {
      DatabaseConnection spare;
      if (!Open(spare, host)) break;
      if (const unsigned int error = ready_spare_(spare)) {
        // A server that cannot run the statements is no better than the
        // one in use.
        if (ConnectionLost(error)) MarkFailed(host);
        break;
      }
      Adopt(std::move(spare));
      ++made;
    }
    if (made > 0) return;  // the earliest server that answers; the next round sees the rest
  }
}

void DatabasePool::Adopt(DatabaseConnection spare) {
  DatabaseConnection retired;
  {
    MutexLock lock(pool_mutex_);
    // The free connection on the latest server, if later than the spare's.
    auto latest = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->host() > spare.host() && (latest == free_.end() || it->host() > latest->host()))
        latest = it;
    if (latest == free_.end()) {
      spares_.push_back(std::move(spare));
      return;
    }
    --open_on_[std::min(latest->host(), servers_.size())];
    ++open_on_[spare.host()];
    retired = std::move(*latest);
    *latest = std::move(spare);
  }
  // `retired` closes here, outside the lock.
}

}  // namespace vireod
