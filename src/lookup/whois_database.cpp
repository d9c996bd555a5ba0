#include "lookup/whois_database.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstring>

#include "lookup/lookup_key.h"

namespace vireod {
namespace {

using Clock = std::chrono::steady_clock;

// After a failed attempt to reach a server, lookups in this window do not
// try it again: a down server costs them nothing.
constexpr auto kDownWindow = std::chrono::seconds(1);
// How often the prober tries the servers earlier than the ones in use.
constexpr auto kProbeInterval = std::chrono::seconds(3);
// Values up to this size are fetched with the row; longer ones are fetched
// again, whole, by column.
constexpr unsigned long kValueBuffer = 256;
constexpr size_t kNoHost = SIZE_MAX;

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

struct WhoisDatabase::Connection {
  MYSQL* handle = nullptr;
  MYSQL_STMT* statement = nullptr;
  size_t host = kNoHost;  // the server it is open to
  // Bound to the statement: the key, and a buffer per column.
  MYSQL_BIND key_bind{};
  std::string key;
  unsigned long key_length = 0;
  MYSQL_BIND result_binds[kDatabaseFieldCount]{};
  char values[kDatabaseFieldCount][kValueBuffer];
  unsigned long lengths[kDatabaseFieldCount]{};
  my_bool nulls[kDatabaseFieldCount]{};
  my_bool truncated[kDatabaseFieldCount]{};

  void Close() {
    if (statement != nullptr) mysql_stmt_close(statement);
    if (handle != nullptr) mysql_close(handle);
    statement = nullptr;
    handle = nullptr;
    host = kNoHost;
  }
  ~Connection() { Close(); }
};

// What the lookups and the prober know of one server. Every field is an
// atomic of its own: they are read and written without a lock.
struct WhoisDatabase::Server {
  enum State { kUnknown, kUp, kFailed };

  explicit Server(DatabaseHost host) : where(std::move(host)) {}

  const DatabaseHost where;
  std::atomic<int64_t> down_until{0};  // steady-clock ns: no attempts before
  std::atomic<bool> reconnecting{false};
  std::atomic<int> state{kUnknown};
  std::atomic<uint64_t> connects{0}, connect_failures{0};
};

WhoisDatabase::WhoisDatabase(DatabaseLogin login, size_t connections,
                             std::chrono::seconds time_limit)
    : login_(std::move(login)),
      time_limit_(time_limit),
      attempt_limit_(AttemptLimit(time_limit, std::max<size_t>(1, login_.hosts.size()))),
      pool_size_(std::max<size_t>(1, connections)) {
  for (const DatabaseHost& host : login_.hosts) servers_.push_back(std::make_unique<Server>(host));
  // No host is the client library's default one.
  if (servers_.empty()) servers_.push_back(std::make_unique<Server>(DefaultPortHost("")));
  MutexLock lock(pool_mutex_);
  open_on_.assign(servers_.size() + 1, 0);
  for (size_t i = 0; i < pool_size_; ++i) free_.push_back(std::make_unique<Connection>());
  open_on_.back() = pool_size_;
}

WhoisDatabase::~WhoisDatabase() { Shutdown(); }

void WhoisDatabase::Shutdown() {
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

std::string WhoisDatabase::HostText(size_t host) const {
  return servers_[std::min(host, servers_.size() - 1)]->where.text;
}

bool WhoisDatabase::Down(size_t host) const {
  return Nanos(Clock::now()) < servers_[host]->down_until.load();
}

bool WhoisDatabase::AllDown() const {
  for (size_t host = 0; host < servers_.size(); ++host)
    if (!Down(host)) return false;
  return true;
}

void WhoisDatabase::MarkDown(size_t host) {
  servers_[host]->down_until = Nanos(Clock::now() + kDownWindow);
  MarkFailed(host);
}

void WhoisDatabase::MarkFailed(size_t host) {
  servers_[host]->state = Server::kFailed;
  last_failed_ = host;
}

void WhoisDatabase::MarkUp(size_t host) {
  // Read first: every lookup passes here, and a store would make them all
  // write one cache line.
  std::atomic<int>& state = servers_[host]->state;
  if (state.load(std::memory_order_relaxed) != Server::kUp) state = Server::kUp;
}

bool WhoisDatabase::Open(Connection* c, size_t host, std::string* error) {
  c->Close();
  Server& server = *servers_[host];
  const auto fail = [&](const char* reason) {
    if (error != nullptr) *error = reason;
    c->Close();
    server.connect_failures.fetch_add(1, std::memory_order_relaxed);
    MarkDown(host);
    return false;
  };
  c->handle = mysql_init(nullptr);
  if (c->handle == nullptr) return fail("out of memory");
  const unsigned int seconds = static_cast<unsigned int>(attempt_limit_.count());
  mysql_options(c->handle, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_options(c->handle, MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_options(c->handle, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  // A port says TCP, even for localhost, which would otherwise mean the
  // Unix socket.
  if (server.where.port != 0) {
    const unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(c->handle, MYSQL_OPT_PROTOCOL, &tcp);
  }
  // utf8mb4, not MariaDB's three-byte "utf8": a four-byte character stored
  // in the table must not come back as "?". Set in the handshake, so it
  // costs no round trip of its own.
  mysql_options(c->handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Empty settings go as empty strings, never as null pointers.
  if (mysql_real_connect(c->handle, server.where.host.c_str(), login_.user.c_str(),
                         login_.password.c_str(), login_.database.c_str(), server.where.port,
                         nullptr, 0) == nullptr)
    return fail(mysql_error(c->handle));
  c->host = host;
  server.connects.fetch_add(1, std::memory_order_relaxed);
  MarkUp(host);
  return true;
}

unsigned int WhoisDatabase::Prepare(Connection* c) {
  // Prepared on first use, not at connect: a statement the server rejects
  // (no table whois, say) is a failed SELECT, not a failed connection.
  const std::string sql = SelectWhoisPrefix() + "?";
  MYSQL_STMT* s = mysql_stmt_init(c->handle);
  if (s == nullptr) return CR_OUT_OF_MEMORY;
  if (mysql_stmt_prepare(s, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    const unsigned int error = mysql_stmt_errno(s);
    mysql_stmt_close(s);
    return error;
  }
  if (mysql_stmt_field_count(s) < kDatabaseFieldCount) {
    mysql_stmt_close(s);
    return ER_WRONG_FIELD_WITH_GROUP;  // any statement error will do: too few columns
  }
  c->statement = s;
  c->key_bind = MYSQL_BIND{};
  c->key_bind.buffer_type = MYSQL_TYPE_STRING;
  c->key_bind.length = &c->key_length;
  for (size_t i = 0; i < kDatabaseFieldCount; ++i) {
    MYSQL_BIND& bind = c->result_binds[i];
    bind = MYSQL_BIND{};
    // The library turns every type into the text the server would send for
    // it in a plain query.
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = c->values[i];
    bind.buffer_length = kValueBuffer;
    bind.length = &c->lengths[i];
    bind.is_null = &c->nulls[i];
    bind.error = &c->truncated[i];
  }
  if (mysql_stmt_bind_result(c->statement, c->result_binds) != 0) {
    const unsigned int error = mysql_stmt_errno(c->statement);
    mysql_stmt_close(c->statement);
    c->statement = nullptr;
    return error;
  }
  return 0;
}

bool WhoisDatabase::Connect(std::string* error, std::string* failed_host) {
  std::vector<ConnectionPtr> all;
  while (all.size() < pool_size_) all.push_back(Acquire());
  // The first decides the start: any server that answers will do. One of
  // the others that fails now is opened by a later lookup.
  size_t failed = last_failed_;
  std::string errors;
  const bool ok = Reopen(all.front().get(), nullptr, &failed, &errors);
  if (ok) {
    for (size_t i = 1; i < all.size(); ++i) Reopen(all[i].get(), nullptr, &failed, nullptr);
  } else {
    if (error != nullptr) *error = errors;
    if (failed_host != nullptr) *failed_host = HostText(failed);
  }
  for (ConnectionPtr& c : all) Release(std::move(c));
  if (servers_.size() > 1) {
    MutexLock lock(prober_mutex_);
    if (!prober_stop_ && !prober_.joinable()) prober_ = std::thread([this] { Probe(); });
  }
  return ok;
}

WhoisDatabase::ConnectionPtr WhoisDatabase::Acquire() {
  MutexLock lock(pool_mutex_);
  while (free_.empty()) released_.Wait(pool_mutex_);
  ConnectionPtr c = std::move(free_.back());
  free_.pop_back();
  return c;
}

void WhoisDatabase::Release(ConnectionPtr c) {
  ConnectionPtr retired;
  {
    MutexLock lock(pool_mutex_);
    auto best = std::min_element(
        spares_.begin(), spares_.end(),
        [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->host < b->host; });
    if (best != spares_.end() && (*best)->host < c->host) {
      --open_on_[std::min(c->host, servers_.size())];
      ++open_on_[(*best)->host];
      retired = std::move(c);
      c = std::move(*best);
      spares_.erase(best);
    }
    free_.push_back(std::move(c));
  }
  released_.NotifyOne();
  // `retired` closes here, outside the lock: mysql_close talks to its server.
}

void WhoisDatabase::ClosePooled(Connection* c) {
  const size_t host = c->host;
  c->Close();
  MutexLock lock(pool_mutex_);
  --open_on_[std::min(host, servers_.size())];
  ++open_on_.back();
}

void WhoisDatabase::CloseFree(size_t host) {
  std::vector<ConnectionPtr> stale;
  {
    MutexLock lock(pool_mutex_);
    for (auto it = free_.begin(); it != free_.end();) {
      if ((*it)->host == host) {
        stale.push_back(std::move(*it));
        it = free_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (ConnectionPtr& c : stale) {
    ClosePooled(c.get());
    Release(std::move(c));
  }
}

bool WhoisDatabase::Reopen(Connection* c, const Deadline* deadline, size_t* failed,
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

WhoisDatabase::Run WhoisDatabase::Execute(Connection* c, std::string_view key, Record* record) {
  const Clock::time_point begin = Clock::now();
  const auto failed = [&](unsigned int error) {
    if (!ConnectionLost(error)) return Run::kFailed;
    // A server that answered nothing for the whole time limit is not one
    // to spend another on.
    const auto margin =
        std::min<Clock::duration>(std::chrono::milliseconds(500), attempt_limit_ / 4);
    return Clock::now() - begin >= attempt_limit_ - margin ? Run::kTimedOut : Run::kLost;
  };
  if (c->statement == nullptr)
    if (const unsigned int error = Prepare(c)) return failed(error);
  c->key.assign(key);
  c->key_bind.buffer = c->key.data();
  c->key_bind.buffer_length = static_cast<unsigned long>(c->key.size());
  c->key_length = static_cast<unsigned long>(c->key.size());
  MYSQL_STMT* s = c->statement;
  if (mysql_stmt_bind_param(s, &c->key_bind) != 0 || mysql_stmt_execute(s) != 0 ||
      mysql_stmt_store_result(s) != 0)
    return failed(mysql_stmt_errno(s));

  // The table's collation may match more than the name asked for (accents
  // ignored, every emoji alike): only a row whose name, lower-cased as a
  // query is, is the key itself is its record.
  Run run = Run::kNoRow;
  std::string name;
  for (;;) {
    const int fetched = mysql_stmt_fetch(s);
    if (fetched == MYSQL_NO_DATA) break;
    if ((fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) || !FetchValue(c, 0, &name)) {
      run = Run::kFailed;
      break;
    }
    if (c->nulls[0] || LowerCaseUtf8(name) != key) continue;
    record->source = Record::Source::kDatabase;
    record->values.assign(kDatabaseFieldCount, std::string());
    run = Run::kRow;
    for (size_t i = 0; i < kDatabaseFieldCount; ++i) {
      std::string& value = record->values[i];
      if (i == 0) {
        value = std::move(name);
      } else if (!FetchValue(c, i, &value)) {
        run = Run::kFailed;
        break;
      }
      value.resize(strnlen(value.data(), value.size()));  // cut at its first NUL
    }
    break;
  }
  mysql_stmt_free_result(s);
  return run;
}

bool WhoisDatabase::FetchValue(Connection* c, size_t column, std::string* value) {
  value->clear();
  if (c->nulls[column]) return true;  // NULL is empty text
  if (c->lengths[column] <= kValueBuffer) {
    value->assign(c->values[column], c->lengths[column]);
    return true;
  }
  // Longer than the row buffer: fetched again, whole.
  value->resize(c->lengths[column]);
  MYSQL_BIND whole{};
  unsigned long length = 0;
  whole.buffer_type = MYSQL_TYPE_STRING;
  whole.buffer = value->data();
  whole.buffer_length = c->lengths[column];
  whole.length = &length;
  return mysql_stmt_fetch_column(c->statement, &whole, static_cast<unsigned int>(column), 0) == 0;
}

DatabaseOutcome WhoisDatabase::Find(std::string_view key, Record* record,
                                    std::string* failed_host) {
  size_t failed = last_failed_;
  DatabaseOutcome outcome = DatabaseOutcome::kConnectFailed;
  if (stopping_ || AllDown()) {
    if (failed_host != nullptr) *failed_host = HostText(failed);
    return outcome;
  }
  const Deadline deadline = Clock::now() + time_limit_;
  ConnectionPtr c = Acquire();
  // A connection to a server that has just failed for another lookup would
  // only fail again: it moves on at once.
  if (c->handle != nullptr && servers_.size() > 1 && Down(c->host)) ClosePooled(c.get());
  bool reopened = false;  // a lost connection was opened again in this lookup
  size_t runs = 0;
  bool open = c->handle != nullptr;
  if (!open && Reopen(c.get(), &deadline, &failed, nullptr)) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    open = true;
  }
  while (open) {
    const size_t host = c->host;
    const Run run = Execute(c.get(), key, record);
    if (run == Run::kRow || run == Run::kNoRow) {
      MarkUp(host);
      outcome = run == Run::kRow ? DatabaseOutcome::kFound : DatabaseOutcome::kNoRecord;
      break;
    }
    failed = host;
    if (run == Run::kFailed) {
      outcome = DatabaseOutcome::kQueryFailed;
      break;
    }
    ClosePooled(c.get());
    // Silent for the whole time limit: not to be tried for a while. Lost:
    // perhaps restarted, so worth one more attempt, after the servers
    // known to answer.
    if (run == Run::kTimedOut) {
      MarkDown(host);
      // The free connections to it would cost their lookups the same wait.
      if (servers_.size() > 1) CloseFree(host);
    } else {
      MarkFailed(host);
    }
    if (++runs <= servers_.size() && Reopen(c.get(), &deadline, &failed, nullptr)) {
      reconnects_.fetch_add(1, std::memory_order_relaxed);
      reopened = true;
      continue;
    }
    outcome = reopened ? DatabaseOutcome::kQueryFailed : DatabaseOutcome::kConnectFailed;
    break;
  }
  Release(std::move(c));
  if (outcome != DatabaseOutcome::kFound && outcome != DatabaseOutcome::kNoRecord &&
      failed_host != nullptr)
    *failed_host = HostText(failed);
  return outcome;
}

std::vector<DatabaseHostStats> WhoisDatabase::HostStats() const {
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

void WhoisDatabase::Probe() {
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
  std::vector<ConnectionPtr> spares;
  {
    MutexLock lock(pool_mutex_);
    spares.swap(spares_);
  }
  spares.clear();
  mysql_thread_end();
}

void WhoisDatabase::ProbeRound() {
  // A spare that no release took in a whole round is not needed (or its
  // connection is stuck on a silent server): it goes, and the round
  // decides afresh.
  std::vector<ConnectionPtr> retired;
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
      auto spare = std::make_unique<Connection>();
      if (!Open(spare.get(), host)) break;
      if (const unsigned int error = Prepare(spare.get())) {
        // A server that cannot run the SELECT is no better than the one
        // in use.
        if (ConnectionLost(error)) MarkFailed(host);
        break;
      }
      Adopt(std::move(spare));
      ++made;
    }
    if (made > 0) return;  // the earliest server that answers; the next round sees the rest
  }
}

void WhoisDatabase::Adopt(ConnectionPtr spare) {
  ConnectionPtr retired;
  {
    MutexLock lock(pool_mutex_);
    // The free connection on the latest server, if later than the spare's.
    auto latest = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if ((*it)->host > spare->host && (latest == free_.end() || (*it)->host > (*latest)->host))
        latest = it;
    if (latest == free_.end()) {
      spares_.push_back(std::move(spare));
      return;
    }
    --open_on_[std::min((*latest)->host, servers_.size())];
    ++open_on_[spare->host];
    retired = std::move(*latest);
    *latest = std::move(spare);
  }
  // `retired` closes here, outside the lock.
}

}  // namespace vireod
