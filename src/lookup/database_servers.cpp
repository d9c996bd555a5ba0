#include "lookup/database_servers.h"

#include <algorithm>

namespace vireod {
namespace {

using Clock = DatabaseServers::Clock;

// After a failed attempt to reach a server, lookups in this window do not
// try it again: a down server costs them nothing.
constexpr auto kDownWindow = std::chrono::seconds(1);

// How fresh the time of the last answer is kept.
constexpr int64_t kAnswerResolution = 250'000'000;  // ns

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

DatabaseServers::DatabaseServers(DatabaseLogin login, std::chrono::seconds attempt_limit)
    : login_(std::move(login)), attempt_limit_(attempt_limit) {
  // A server alone is the front: it lags behind none.
  const int64_t lag = login_.hosts.size() <= 1 ? 0 : kLagUnknown;
  for (const DatabaseHost& host : login_.hosts)
    servers_.push_back(std::make_unique<Server>(host, lag));
  // No host is the client library's default one.
  if (servers_.empty()) servers_.push_back(std::make_unique<Server>(DefaultPortHost(""), lag));
}

std::string DatabaseServers::HostText(size_t host) const {
  return servers_[std::min(host, servers_.size() - 1)]->where.text;
}

bool DatabaseServers::Open(DatabaseConnection& c, size_t host, std::string* error, bool mark_up) {
  Server& server = *servers_[host];
  std::string reason;
  const Clock::time_point begin = Clock::now();
  if (!c.Open(server.where, host, login_, attempt_limit_, &reason)) {
    server.connect_failures.fetch_add(1, std::memory_order_relaxed);
    if (TimedOut(Clock::now() - begin)) reason = SilentReason(std::move(reason));
    if (error != nullptr) *error = reason;
    MarkDown(host, std::move(reason));
    return false;
  }
  server.connect_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count(),
      std::memory_order_relaxed);
  server.connects.fetch_add(1, std::memory_order_relaxed);
  if (mark_up) MarkUp(host);
  return true;
}

std::string DatabaseServers::SilentReason(std::string reason) const {
  return reason + " (no answer within " + std::to_string(attempt_limit_.count()) + " s)";
}

bool DatabaseServers::TimedOut(Clock::duration spent) const {
  const auto margin = std::min<Clock::duration>(std::chrono::milliseconds(500), attempt_limit_ / 4);
  return spent >= attempt_limit_ - margin;
}

bool DatabaseServers::Down(size_t host) const {
  return Nanos(Clock::now()) < servers_[host]->down_until.load();
}

bool DatabaseServers::AllDown() const {
  for (size_t host = 0; host < servers_.size(); ++host)
    if (!Down(host)) return false;
  return true;
}

bool DatabaseServers::Failed(size_t host) const { return servers_[host]->state == Server::kFailed; }

void DatabaseServers::MarkDown(size_t host, std::string reason) {
  servers_[host]->down_until = Nanos(Clock::now() + kDownWindow);
  MarkFailed(host, std::move(reason));
}

void DatabaseServers::MarkFailed(size_t host, std::string reason) {
  Server& server = *servers_[host];
  {
    MutexLock lock(server.reason_mutex);
    server.reason = std::move(reason);
  }
  server.failed_at = Nanos(Clock::now());
  server.state = Server::kFailed;
  last_failed_ = host;
}

void DatabaseServers::MarkUp(size_t host, std::optional<Clock::time_point> started) {
  // Read first: every lookup passes here, and a store would make them all
  // write one cache line. The time of the last answer moves a few times a
  // second at most, for the same reason.
  Server& server = *servers_[host];
  if (server.state.load(std::memory_order_relaxed) != Server::kUp &&
      (!started || server.failed_at.load() < Nanos(*started)))
    server.state = Server::kUp;
  const int64_t now = Nanos(Clock::now());
  const int64_t answered = answered_at_.load(std::memory_order_relaxed);
  if (answered == kNever || now - answered >= kAnswerResolution)
    answered_at_.store(now, std::memory_order_relaxed);
}

std::string DatabaseServers::Reason(size_t host) const {
  const Server& server = *servers_[host];
  MutexLock lock(server.reason_mutex);
  return server.reason;
}

std::optional<Clock::time_point> DatabaseServers::LastAnswer() const {
  const int64_t at = answered_at_.load(std::memory_order_relaxed);
  if (at == kNever) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(at));
}

void DatabaseServers::SetLag(size_t host, bool known,
                             std::optional<Clock::time_point> behind_since) {
  servers_[host]->behind_since = !known ? kLagUnknown : behind_since ? Nanos(*behind_since) : 0;
}

std::optional<DatabaseServers::Clock::duration> DatabaseServers::Lag(size_t host,
                                                                     Clock::time_point now) const {
  if (host >= servers_.size()) return std::nullopt;
  const int64_t behind_since = servers_[host]->behind_since.load(std::memory_order_relaxed);
  if (behind_since == kLagUnknown) return std::nullopt;
  if (behind_since == 0) return Clock::duration::zero();
  return std::chrono::nanoseconds(std::max<int64_t>(0, Nanos(now) - behind_since));
}

std::vector<DatabaseHostStats> DatabaseServers::Stats(const std::vector<size_t>& open_on) const {
  const int64_t now = Nanos(Clock::now());
  std::vector<DatabaseHostStats> stats;
  for (size_t host = 0; host < servers_.size(); ++host) {
    const Server& server = *servers_[host];
    stats.push_back({server.where.text, server.state == Server::kUp, open_on[host],
                     server.connects.load(std::memory_order_relaxed),
                     server.connect_failures.load(std::memory_order_relaxed)});
    DatabaseHostStats& one = stats.back();
    const int64_t behind_since = server.behind_since.load(std::memory_order_relaxed);
    const int64_t connect_ns = server.connect_ns.load(std::memory_order_relaxed);
    if (connect_ns >= 0) one.connect_seconds = static_cast<double>(connect_ns) / 1e9;
    one.statements = server.statements.Read();
    one.lag_known = behind_since != kLagUnknown;
    if (one.lag_known && behind_since != 0)
      one.lag_seconds = static_cast<double>(std::max<int64_t>(0, now - behind_since)) / 1e9;
  }
  return stats;
}

}  // namespace vireod
