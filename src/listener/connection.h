// Connection: one accepted connection, owned by the thread that serves it.
#pragma once

#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "listener/listener_handler.h"
#include "listener/request_line.h"

namespace vireod {

class Connection {
 public:
  Connection(UniqueFd socket, ClientInfo client)
      : socket_(std::move(socket)), client_(std::move(client)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ClientInfo& client() const { return client_; }
  int fd() const { return socket_.Get(); }

  // Reads the next request line (terminator LF, one CR before it dropped)
  // into *line, receiving in chunks of up to 32768 bytes, without a time
  // limit. Returns false when the connection is closed and no complete line
  // is buffered (the graceful end of every connection). Throws
  // MaxLineLengthExceeded or SocketError.
  bool ReadLine(std::string* line);
  // Sends every byte of `data`; nothing for empty data. Never raises
  // SIGPIPE. Throws ConnectionClosed or SocketError.
  void Write(std::string_view data);
  // Takes in, without waiting, bytes the client has already sent, then shuts
  // the socket down both ways. The descriptor itself is closed when the
  // Connection is destroyed, after the listener has forgotten it, so a
  // concurrent shutdown by the listener can never hit a reused descriptor.
  void Disconnect();

 private:
  const UniqueFd socket_;
  const ClientInfo client_;
  bool closed_ = false;
  RequestLineBuffer buffer_;
};

}  // namespace vireod
