#include "lookup/database_connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <utility>

namespace vireod {

bool ConnectionLost(unsigned int error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST ||
         error == CR_SERVER_LOST_EXTENDED || error == ER_CONNECTION_KILLED ||
         error == ER_SERVER_SHUTDOWN || error == ER_UNKNOWN_STMT_HANDLER;
}

DatabaseConnection::DatabaseConnection(DatabaseConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      host_(std::exchange(other.host_, kNoHost)),
      statements_(std::move(other.statements_)) {}

DatabaseConnection& DatabaseConnection::operator=(DatabaseConnection&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    host_ = std::exchange(other.host_, kNoHost);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

void DatabaseConnection::Close() {
  // A statement is closed through its connection's handle.
  for (std::unique_ptr<PreparedStatement>& statement : statements_) statement.reset();
  if (handle_ != nullptr) mysql_close(handle_);
  handle_ = nullptr;
  host_ = kNoHost;
}

bool DatabaseConnection::Open(const DatabaseHost& where, size_t host, const DatabaseLogin& login,
                              std::chrono::seconds attempt_limit, std::string* error) {
  Close();
  const auto fail = [&](const char* reason) {
    if (error != nullptr) *error = reason;
    Close();
    return false;
  };
  handle_ = mysql_init(nullptr);
  if (handle_ == nullptr) return fail("out of memory");
  const unsigned int seconds = static_cast<unsigned int>(attempt_limit.count());
  mysql_options(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_options(handle_, MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_options(handle_, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  // A port says TCP, even for localhost, which would otherwise mean the
  // Unix socket.
  if (where.port != 0) {
    const unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(handle_, MYSQL_OPT_PROTOCOL, &tcp);
  }
  // utf8mb4, not MariaDB's three-byte "utf8": a four-byte character stored
  // in the table must not come back as "?". Set in the handshake, so it
  // costs no round trip of its own.
  mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Empty settings go as empty strings, never as null pointers.
  if (mysql_real_connect(handle_, where.host.c_str(), login.user.c_str(), login.password.c_str(),
                         login.database.c_str(), where.port, nullptr, 0) == nullptr)
    return fail(mysql_error(handle_));
  host_ = host;
  return true;
}

bool DatabaseConnection::PeerClosed() const {
  if (handle_ == nullptr) return false;
  pollfd idle{};
  idle.fd = static_cast<int>(mysql_get_socket(handle_));
  if (idle.fd < 0) return false;
  idle.events = POLLIN | POLLRDHUP;
  // Every statement reads its whole answer, so an idle connection has
  // nothing to read unless the server has closed it (or sent the error it
  // closes with).
  return poll(&idle, 1, 0) > 0;
}

std::string DatabaseConnection::ErrorText() const {
  return handle_ != nullptr ? mysql_error(handle_) : "";
}

unsigned int DatabaseConnection::QueryValue(const std::string& sql,
                                            std::optional<std::string>* value) {
  value->reset();
  if (mysql_real_query(handle_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return mysql_errno(handle_);
  MYSQL_RES* result = mysql_store_result(handle_);
  if (result == nullptr) {
    const unsigned int error = mysql_errno(handle_);
    return error != 0 ? error : CR_UNKNOWN_ERROR;  // a statement that gives no rows
  }
  MYSQL_ROW row = mysql_fetch_row(result);
  const unsigned long* lengths = row != nullptr ? mysql_fetch_lengths(result) : nullptr;
  if (row != nullptr && mysql_num_fields(result) > 0 && row[0] != nullptr && lengths != nullptr)
    value->emplace(row[0], lengths[0]);
  mysql_free_result(result);
  return 0;
}

}  // namespace vireod
