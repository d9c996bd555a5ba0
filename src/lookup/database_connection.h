// DatabaseConnection: one client connection to one database server, with
// the statements prepared on it, each in its kind's slot and prepared on
// first use. Move-only: the handle has one owner, which closes it (the
// statements first).
//
// Not thread safe: one thread at a time uses a connection (the pool lends
// each to one lookup).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/database_hosts.h"

// The client library's MYSQL, which only src/lookup/*.cpp see whole.
struct st_mysql;

namespace vireod {

inline constexpr size_t kNoHost = SIZE_MAX;

// What it takes to log in; the password is never shown anywhere.
struct DatabaseLogin {
  std::vector<DatabaseHost> hosts;  // at least one, in order of preference
  std::string user;
  std::string password;
  std::string database;
};

// One statement prepared on one connection, closed with it. A kind of
// statement has a slot of its own and a static `kSlot` naming it, and
// prepares itself with `unsigned int Prepare(st_mysql*)`: 0, or the
// library's error. What a connection learns of its server once (the
// registry tables it may read) takes a slot the same way.
class PreparedStatement {
 public:
  virtual ~PreparedStatement() = default;
};

enum class StatementSlot : size_t {
  kWhois,
  kRegistryTables,
  kDomain,
  kNameserver,
  kRegistrar,
  kDomainsByName,
  kDomainsByNsLdhName,
  kDomainsByNsIp,
  kNameserversByName,
  kNameserversByIp,
  kEntitiesByFn,
  kKnownDomains,
  kKnownHosts,
  kCount
};

// Whether the library's `error` means the connection is gone (the server
// gone, shut down, or killing it; a read that timed out), not that the
// statement failed.
bool ConnectionLost(unsigned int error);

class DatabaseConnection {
 public:
  DatabaseConnection() = default;
  ~DatabaseConnection() { Close(); }
  DatabaseConnection(DatabaseConnection&& other) noexcept;
  DatabaseConnection& operator=(DatabaseConnection&& other) noexcept;
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Closes, then connects to `where` (server number `host` of the list) as
  // `login` says: its port (0: the client library's default, and no socket
  // path), character set utf8mb4, each connection attempt, read and write
  // limited to `attempt_limit`. False, with the library's reason in
  // *error (when not null), when that fails.
  bool Open(const DatabaseHost& where, size_t host, const DatabaseLogin& login,
            std::chrono::seconds attempt_limit, std::string* error);
  // Closes the statements, then the handle.
  void Close();

  // Runs `sql`, a query of one value: 0, with the first row's first value
  // in *value (nullopt when it is NULL or there is no row); or the
  // library's error.
  unsigned int QueryValue(const std::string& sql, std::optional<std::string>* value);

  bool open() const { return handle_ != nullptr; }
  // Whether the server has closed the open connection while it was idle
  // (its wait_timeout, a KILL, a shutdown): there is something to read
  // where nothing was asked. One poll(), no round trip.
  bool PeerClosed() const;
  // The library's text of the last error on the open connection.
  std::string ErrorText() const;
  // The server it is open to; kNoHost when closed.
  size_t host() const { return host_; }

  // The statement of kind S, made of `args` and prepared now if it was not
  // yet (`args` must be the same for every call on one connection); null,
  // with the library's error in *error, when the server rejects it (the
  // next call tries again).
  template <class S, class... Args>
  S* Prepared(unsigned int* error, Args&&... args) {
    std::unique_ptr<PreparedStatement>& slot = statements_[static_cast<size_t>(S::kSlot)];
    if (slot == nullptr) {
      auto made = std::make_unique<S>(std::forward<Args>(args)...);
      *error = made->Prepare(handle_);
      if (*error != 0) return nullptr;
      slot = std::move(made);
    }
    return static_cast<S*>(slot.get());
  }

 private:
  st_mysql* handle_ = nullptr;
  size_t host_ = kNoHost;
  std::array<std::unique_ptr<PreparedStatement>, static_cast<size_t>(StatementSlot::kCount)>
      statements_;
};

}  // namespace vireod
