#include "lookup/whois_database.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <cstring>

#include "lookup/lookup_key.h"

namespace vireod {
namespace {

using Clock = std::chrono::steady_clock;

// After a failed attempt to reach the server, lookups in this window do not
// try again: a down server costs them nothing.
constexpr auto kDownWindow = std::chrono::seconds(1);
// Values up to this size are fetched with the row; longer ones are fetched
// again, whole, by column.
constexpr unsigned long kValueBuffer = 256;

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The errors that mean the connection is gone, not that the statement failed.
bool ConnectionLost(unsigned int error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST ||
         error == CR_SERVER_LOST_EXTENDED || error == ER_CONNECTION_KILLED ||
         error == ER_UNKNOWN_STMT_HANDLER;
}

}  // namespace

struct WhoisDatabase::Connection {
  MYSQL* handle = nullptr;
  MYSQL_STMT* statement = nullptr;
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
  }
  ~Connection() { Close(); }
};

WhoisDatabase::WhoisDatabase(DatabaseLogin login, size_t connections,
                             std::chrono::seconds time_limit)
    : login_(std::move(login)), time_limit_(time_limit) {
  MutexLock lock(mutex_);
  for (size_t i = 0; i < std::max<size_t>(1, connections); ++i) {
    connections_.push_back(std::make_unique<Connection>());
    free_.push_back(connections_.back().get());
  }
}

WhoisDatabase::~WhoisDatabase() = default;

bool WhoisDatabase::Down() const { return Nanos(Clock::now()) < down_until_.load(); }

void WhoisDatabase::MarkDown() { down_until_ = Nanos(Clock::now() + kDownWindow); }

bool WhoisDatabase::Open(Connection* c, std::string* error) {
  c->Close();
  c->handle = mysql_init(nullptr);
  if (c->handle == nullptr) {
    if (error != nullptr) *error = "out of memory";
    return false;
  }
  const auto fail = [&](const char* reason) {
    if (error != nullptr) *error = reason;
    c->Close();
    return false;
  };
  const unsigned int seconds = static_cast<unsigned int>(time_limit_.count());
  mysql_options(c->handle, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_options(c->handle, MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_options(c->handle, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  // utf8mb4, not MariaDB's three-byte "utf8": a four-byte character stored
  // in the table must not come back as "?". Set in the handshake, so it
  // costs no round trip of its own.
  mysql_options(c->handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Empty settings go as empty strings, never as null pointers.
  if (mysql_real_connect(c->handle, login_.host.c_str(), login_.user.c_str(),
                         login_.password.c_str(), login_.database.c_str(), 0, nullptr,
                         0) == nullptr)
    return fail(mysql_error(c->handle));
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

bool WhoisDatabase::Connect(std::string* error) {
  std::vector<Connection*> all;
  while (all.size() < connections_.size()) all.push_back(Acquire());
  // The first decides the start; one of the others that fails now is
  // opened by a later lookup.
  const bool ok = Open(all.front(), error);
  if (ok)
    for (size_t i = 1; i < all.size(); ++i) Open(all[i]);
  for (Connection* c : all) Release(c);
  return ok;
}

WhoisDatabase::Connection* WhoisDatabase::Acquire() {
  MutexLock lock(mutex_);
  while (free_.empty()) released_.Wait(mutex_);
  Connection* c = free_.back();
  free_.pop_back();
  return c;
}

void WhoisDatabase::Release(Connection* c) {
  {
    MutexLock lock(mutex_);
    free_.push_back(c);
  }
  released_.NotifyOne();
}

bool WhoisDatabase::Reconnect(Connection* c) {
  if (stopping_ || Down() || reconnecting_.exchange(true)) return false;
  const bool ok = Open(c);
  if (ok) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
  } else {
    MarkDown();
  }
  reconnecting_ = false;
  return ok;
}

WhoisDatabase::Run WhoisDatabase::Execute(Connection* c, std::string_view key, Record* record) {
  const Clock::time_point begin = Clock::now();
  const auto failed = [&](unsigned int error) {
    if (!ConnectionLost(error)) return Run::kFailed;
    // A server that answered nothing for the whole time limit is not one
    // to spend another time limit on.
    return Clock::now() - begin >= time_limit_ - std::chrono::milliseconds(500) ? Run::kTimedOut
                                                                                : Run::kLost;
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
  // One server: whatever fails, it is this one.
  if (failed_host != nullptr) *failed_host = login_.host;
  if (stopping_ || Down()) return DatabaseOutcome::kConnectFailed;
  Connection* c = Acquire();
  DatabaseOutcome outcome = DatabaseOutcome::kConnectFailed;
  bool retried = false;
  if (c->handle != nullptr || Reconnect(c)) {
    for (;;) {
      const Run run = Execute(c, key, record);
      if (run == Run::kRow) {
        outcome = DatabaseOutcome::kFound;
      } else if (run == Run::kNoRow) {
        outcome = DatabaseOutcome::kNoRecord;
      } else if (run == Run::kFailed) {
        outcome = DatabaseOutcome::kQueryFailed;
      } else {
        c->Close();
        if (run == Run::kTimedOut) {
          MarkDown();
          outcome = DatabaseOutcome::kConnectFailed;
        } else if (!retried && Reconnect(c)) {
          retried = true;
          continue;
        } else {
          outcome = retried ? DatabaseOutcome::kQueryFailed : DatabaseOutcome::kConnectFailed;
        }
      }
      break;
    }
  }
  Release(c);
  return outcome;
}

}  // namespace vireod
