// TIdContext: one accepted connection, owned by the thread that serves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "listener/request_line.h"
#include "listener/socket_handle.h"

namespace vireod {

class TIdWhoIsServer;

class TIdContext {
 public:
  TIdContext(int fd, std::string peer_ip, uint16_t peer_port, TIdSocketHandle binding)
      : fd_(fd), peer_ip_(std::move(peer_ip)), peer_port_(peer_port), binding_(std::move(binding)) {}
  ~TIdContext();
  TIdContext(const TIdContext&) = delete;
  TIdContext& operator=(const TIdContext&) = delete;

  // The listening entry the connection arrived on; its Port is the port the
  // client connected to.
  const TIdSocketHandle& Binding() const { return binding_; }
  const std::string& PeerIP() const { return peer_ip_; }
  uint16_t PeerPort() const { return peer_port_; }
  // The server's own address of this connection.
  std::string LocalIP() const;

  // Reads the next request line (terminator LF, one CR before it dropped)
  // into *line, receiving in chunks of up to 32768 bytes, without a time
  // limit. Returns false when the connection is closed and no complete line
  // is buffered (the graceful end of every connection). Throws
  // EIdReadLnMaxLineLengthExceeded or EIdSocketError.
  bool ReadLn(std::string* line);
  // Sends every byte of `data`; nothing for empty data. Never raises
  // SIGPIPE. Throws EIdConnClosedGracefully or EIdSocketError.
  void Write(std::string_view data);
  // Takes in, without waiting, bytes the client has already sent, then shuts
  // the socket down both ways. The descriptor itself is closed by the
  // destructor, after the listener has forgotten the connection, so a
  // concurrent shutdown by the listener can never hit a reused descriptor.
  void Disconnect();

  int fd() const { return fd_; }

 private:
  const int fd_;
  const std::string peer_ip_;
  const uint16_t peer_port_;
  const TIdSocketHandle binding_;
  bool closed_ = false;
  TRequestLineBuffer buffer_;
};

}  // namespace vireod
