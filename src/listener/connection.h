// Connection: the state of one accepted WHOIS connection. Owned and touched
// only by the ConnectionLoop that accepted it (and, while its lookup runs,
// by no one: the lookup thread gets a copy of the request line).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/unique_fd.h"
#include "listener/listener_handler.h"
#include "listener/request_line.h"
#include "net/deadline_list.h"

namespace vireod {

struct Connection {
  // Where the exchange stands. What is counted and reported follows from it:
  // every state but kProxyHeader is counted under the client's address (and
  // released when the connection ends); kQuietReading and kQuietWriting are
  // not reported ("Client connected" and the entry that ends a connection),
  // every other state is.
  enum class State {
    kProxyHeader,        // a trusted proxy's PROXY header is awaited: nothing counted yet
    kQuietReading,       // the request line is awaited; the client had no query left when it
                         // connected, so the connection is reported only once a query is answered
    kReading,            // the request line is awaited
    kLookingUp,          // its reply is being made on a lookup thread
    kWriting,            // the reply is being sent
    kQuietWriting,       // RATE LIMIT EXCEEDED is being sent on an unreported connection
    kDraining,           // the reply is sent and the socket shut down; a line that came with
                         // the first is looked up, though its reply can no longer be sent
    kDrainingLookingUp,  // that line's lookup runs on a lookup thread
    kEnded,              // gone from the loop; deleted once its batch of events is handled
  };
  using Clock = std::chrono::steady_clock;

  Connection(UniqueFd socket_fd, ClientInfo client_info)
      : socket(std::move(socket_fd)), client(std::move(client_info)) {}

  bool Counted() const { return state != State::kProxyHeader && state != State::kEnded; }
  bool Reported() const {
    return state != State::kProxyHeader && state != State::kQuietReading &&
           state != State::kQuietWriting && state != State::kEnded;
  }
  bool Reading() const { return state == State::kReading || state == State::kQuietReading; }
  bool Writing() const { return state == State::kWriting || state == State::kQuietWriting; }
  bool LookingUp() const {
    return state == State::kLookingUp || state == State::kDrainingLookingUp;
  }
  // The reply has gone and the socket is shut down.
  bool Replied() const { return state == State::kDraining || state == State::kDrainingLookingUp; }

  UniqueFd socket;
  ClientInfo client;  // the proxy's client once a PROXY header named it
  // Set when the connection is admitted (once the client is known): its
  // key in the ClientTable, and whether the client's limits apply to it.
  ClientKey key;
  bool limited = true;
  State state = State::kReading;
  RequestLineBuffer buffer;
  ReplyText reply;
  size_t sent = 0;
  // The loop's batch of events in which a read last found the socket empty
  // (0: none yet); EPOLLOUT is watched only once a send had to wait.
  uint64_t emptied_in = 0;
  bool watching_output = false;

  // Every connection of its loop, for the stop.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  // While it waits on its client: Timeout, from its last progress.
  DeadlineLink<Connection> idle;
  // Until its request line is complete: RequestTimeout, from its start.
  DeadlineLink<Connection> request;
};

}  // namespace vireod
