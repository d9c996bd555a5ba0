// Connection: the state of one accepted connection. Owned and touched only
// by the ConnectionLoop that accepted it (and, while its lookup runs, by no
// one: the lookup thread gets a copy of the request line).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/unique_fd.h"
#include "listener/listener_handler.h"
#include "listener/request_line.h"

namespace vireod {

struct Connection {
  enum class State {
    kProxyHeader,  // waiting for the PROXY protocol header of a trusted peer
    kReading,      // waiting for the request line
    kLookingUp,    // its lookup runs on a lookup thread
    kWriting,      // sending the reply
  };
  using Clock = std::chrono::steady_clock;

  Connection(UniqueFd socket_fd, ClientInfo client_info)
      : socket(std::move(socket_fd)), client(std::move(client_info)) {}

  UniqueFd socket;
  ClientInfo client;  // the proxy's client once a PROXY header named it
  State state = State::kReading;
  bool counted = false;  // counted in the ClientTable: released when it ends
  bool logged = false;   // "connected" was reported: its end is reported too
  bool quiet = false;    // rate limited: answered without a lookup or log entries
  bool closed = false;   // the exchange has shut the socket down after its reply
  bool ended = false;    // gone from the loop; deleted once its events are handled
  RequestLineBuffer buffer;
  std::string reply;
  size_t sent = 0;

  // Every connection of its loop, for the stop.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  // Connections that wait on their client, oldest progress first, for Timeout.
  Connection* timed_prev = nullptr;
  Connection* timed_next = nullptr;
  bool timed = false;
  Clock::time_point progress;
};

}  // namespace vireod
