#include "lookup/database_pool.h"

#include <algorithm>

#include "lookup/database_prober.h"

namespace vireod {
namespace {

using Clock = std::chrono::steady_clock;

// With several servers a lookup must be able to try more than one within
// its time limit.
std::chrono::seconds AttemptLimit(std::chrono::seconds time_limit, size_t servers) {
  if (servers <= 1) return time_limit;
  return std::max(std::chrono::seconds(1), time_limit / 3);
}

}  // namespace

DatabasePool::DatabasePool(DatabaseLogin login, size_t connections, std::chrono::seconds time_limit,
                           std::chrono::seconds max_lag, ReadySpare ready_spare, Report report)
    : time_limit_(time_limit),
      max_lag_(max_lag),
      pool_size_(std::max<size_t>(1, connections)),
      ready_spare_(std::move(ready_spare)),
      report_(std::move(report)),
      servers_(login, AttemptLimit(time_limit, std::max<size_t>(1, login.hosts.size()))) {
  MutexLock lock(pool_mutex_);
  open_on_.assign(servers_.size() + 1, 0);
  free_.resize(pool_size_);
  open_on_.back() = pool_size_;
}

DatabasePool::~DatabasePool() { Shutdown(); }

void DatabasePool::Shutdown() {
  stopping_ = true;
  std::unique_ptr<DatabaseProber> prober;
  {
    MutexLock lock(prober_mutex_);
    prober_stop_ = true;
    prober = std::move(prober_);
  }
  prober.reset();  // ends its thread
}

bool DatabasePool::Connect(std::string* error, std::string* failed_host) {
  std::vector<DatabaseConnection> all;
  while (all.size() < pool_size_) all.push_back(Acquire());
  // The first decides the start: any server that answers will do. One of
  // the others that fails now is opened by a later lookup.
  size_t failed = servers_.LastFailed();
  std::string errors;
  const bool ok = Reopen(all.front(), nullptr, &failed, &errors);
  if (ok) {
    for (size_t i = 1; i < all.size(); ++i) Reopen(all[i], nullptr, &failed, nullptr);
  } else {
    if (error != nullptr) *error = errors;
    if (failed_host != nullptr) *failed_host = servers_.HostText(failed);
  }
  for (DatabaseConnection& c : all) Release(std::move(c));
  // A start that failed ends here: nothing to watch.
  if (ok) {
    MutexLock lock(prober_mutex_);
    if (!prober_stop_ && prober_ == nullptr)
      prober_ = std::make_unique<DatabaseProber>(*this, max_lag_, report_);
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
    if (!spares_.empty() && c.host() != preferred_) {
      --open_on_[std::min(c.host(), servers_.size())];
      ++open_on_[spares_.back().host()];
      retired = std::move(c);
      c = std::move(spares_.back());
      spares_.pop_back();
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
  // may be back; then those avoided, so that neither a lag nor a failback
  // held back ever leaves a lookup without a server. An attempt starts
  // only while the lookup has time for it.
  std::vector<int> pass_of(servers_.size());
  for (size_t host = 0; host < servers_.size(); ++host)
    pass_of[host] = servers_.Avoided(host) ? 2 : servers_.Failed(host) ? 1 : 0;
  for (const int pass : {0, 1, 2}) {
    for (size_t host = 0; host < servers_.size(); ++host) {
      if (pass_of[host] != pass) continue;
      const bool failed_before = servers_.Failed(host);
      if (stopping_) return false;
      if (servers_.Down(host)) {
        *failed = host;
        continue;
      }
      if (deadline != nullptr && servers_.size() > 1 &&
          Clock::now() + servers_.attempt_limit() > *deadline)
        return false;
      // One lookup at a time tries a server that failed; the others move on.
      if (failed_before && !servers_.StartReconnecting(host)) {
        *failed = host;
        continue;
      }
      std::string error;
      const bool ok = servers_.Open(c, host, &error);
      if (failed_before) servers_.EndReconnecting(host);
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
          *errors += servers_.HostText(host) + ": ";
        }
        *errors += error;
      }
    }
  }
  return false;
}

DatabasePool::Run DatabasePool::RunOnce(Runner runner, void* run, DatabaseConnection& c,
                                        std::string* reason) {
  const size_t host = c.host();
  const Clock::time_point begin = Clock::now();
  const unsigned int error = runner(run, c);
  const Clock::duration spent = Clock::now() - begin;
  if (error == 0 || !ConnectionLost(error)) {
    // The server answered, with rows or with an error of its own.
    servers_.ObserveStatement(host, spent);
    return error == 0 ? Run::kRan : Run::kFailed;
  }
  *reason = c.ErrorText();
  if (reason->empty()) *reason = "client error " + std::to_string(error);
  // A server that answered nothing for the whole time limit is not one to
  // spend another on.
  if (!servers_.TimedOut(spent)) return Run::kLost;
  *reason = servers_.SilentReason(std::move(*reason));
  return Run::kTimedOut;
}

DatabasePool::Outcome DatabasePool::UseWith(Runner runner, void* run, std::string* failed_host) {
  size_t failed = servers_.LastFailed();
  Outcome outcome = Outcome::kConnectFailed;
  if (stopping_ || servers_.AllDown()) {
    if (failed_host != nullptr) *failed_host = servers_.HostText(failed);
    return outcome;
  }
  const Deadline deadline = Clock::now() + time_limit_;
  DatabaseConnection c = Acquire();
  // One the server closed since the prober last looked (its wait_timeout)
  // is opened again, which says nothing against the server. One to a
  // server that has just failed for another lookup would only fail again:
  // it moves on at once.
  if (c.open() && (c.PeerClosed() || (servers_.size() > 1 && servers_.Down(c.host()))))
    ClosePooled(c);
  bool reopened = false;  // a lost connection was opened again in this lookup
  size_t runs = 0;
  bool open = c.open();
  if (!open && Reopen(c, &deadline, &failed, nullptr)) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    open = true;
  }
  while (open) {
    const size_t host = c.host();
    std::string reason;
    const Clock::time_point started = Clock::now();
    const Run result = RunOnce(runner, run, c, &reason);
    if (result == Run::kRan) {
      servers_.MarkUp(host, started);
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
      servers_.MarkDown(host, std::move(reason));
    } else {
      servers_.MarkFailed(host, std::move(reason));
    }
    // The free connections to it would cost their lookups the same wait,
    // or answer from a server going away after others have moved on.
    if (servers_.size() > 1) CloseFree(host);
    if (++runs <= servers_.size() && Reopen(c, &deadline, &failed, nullptr)) {
      reconnects_.fetch_add(1, std::memory_order_relaxed);
      reopened = true;
      continue;
    }
    outcome = reopened ? Outcome::kFailed : Outcome::kConnectFailed;
    break;
  }
  Release(std::move(c));
  if (outcome != Outcome::kRan && failed_host != nullptr) *failed_host = servers_.HostText(failed);
  return outcome;
}

std::vector<size_t> DatabasePool::OpenOn() const {
  MutexLock lock(pool_mutex_);
  return open_on_;
}

std::vector<DatabaseHostStats> DatabasePool::HostStats() const { return servers_.Stats(OpenOn()); }

void DatabasePool::CloseDead() {
  std::vector<DatabaseConnection> dead;
  {
    MutexLock lock(pool_mutex_);
    for (auto it = free_.begin(); it != free_.end();) {
      if (it->PeerClosed()) {
        dead.push_back(std::move(*it));
        it = free_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the lock, and back in the pool closed: the lookup that
  // takes one opens it again.
  for (DatabaseConnection& c : dead) {
    ClosePooled(c);
    Release(std::move(c));
  }
}

std::vector<DatabaseConnection> DatabasePool::Prefer(size_t host) {
  std::vector<DatabaseConnection> retired;
  MutexLock lock(pool_mutex_);
  preferred_ = host;
  retired.swap(spares_);
  return retired;
}

unsigned int DatabasePool::Adopt(DatabaseConnection spare, std::string* reason) {
  if (const unsigned int error = ready_spare_(spare)) {
    *reason = spare.ErrorText();
    return error;
  }
  // Declared before the lock, so it closes after the lock is released.
  DatabaseConnection retired;
  MutexLock lock(pool_mutex_);
  // A spare made for a server no longer preferred is not wanted.
  if (spare.host() != preferred_) return 0;
  // The free connection on the latest other server (closed ones first).
  auto latest = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it)
    if (it->host() != spare.host() && (latest == free_.end() || it->host() > latest->host()))
      latest = it;
  if (latest == free_.end()) {
    spares_.push_back(std::move(spare));
    return 0;
  }
  --open_on_[std::min(latest->host(), servers_.size())];
  ++open_on_[spare.host()];
  retired = std::move(*latest);
  *latest = std::move(spare);
  return 0;
}

}  // namespace vireod
