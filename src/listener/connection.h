// Connection: the state of one accepted WHOIS connection. Owned and touched
// only by the ConnectionLoop that accepted it (and, while its lookup runs,
// by no one: the lookup thread gets a copy of the request line, and the
// loop keeps the connection until the lookup is done).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/owning_list.h"
#include "common/unique_fd.h"
#include "listener/listener_handler.h"
#include "listener/request_line.h"
#include "net/deadline_list.h"

namespace vireod {

struct Connection {
  // Where the exchange stands. What the connection holds and what was said
  // of it are `counted` and `reported` below; ConnectionLoop::End reads
  // from the three how the connection ends.
  enum class State {
    kAccepted,           // taken, not admitted yet: a refusal closes it without a word
    kProxyHeader,        // a trusted proxy's PROXY header is awaited: nothing counted yet
    kReading,            // the request line is awaited
    kLookingUp,          // its reply is being made on a lookup thread
    kWriting,            // the reply is being sent
    kComplete,           // the reply has gone and nothing came after the line: closed
    kDraining,           // the reply has gone and the socket is shut down; a line that came
                         // with the first is looked up, though its reply can no longer be sent
    kDrainingLookingUp,  // that line's lookup runs on a lookup thread
    kEnded,              // gone from the loop; deleted once its batch of events is handled
  };
  using Clock = std::chrono::steady_clock;

  Connection(UniqueFd socket_fd, ClientInfo client_info)
      : socket(std::move(socket_fd)), client(std::move(client_info)) {}

  bool Reading() const { return state == State::kReading; }
  bool Writing() const { return state == State::kWriting; }
  bool LookingUp() const {
    return state == State::kLookingUp || state == State::kDrainingLookingUp;
  }
  // Its one reply has gone: a line after the first can no longer be answered.
  bool ReplySent() const {
    return state == State::kComplete || state == State::kDraining ||
           state == State::kDrainingLookingUp;
  }

  UniqueFd socket;
  ClientInfo client;  // the proxy's client once a PROXY header named it
  // Set when the connection is admitted (once the client is known): its
  // key in the ClientTable, and whether the client's limits apply to it.
  ClientKey key;
  bool limited = true;
  State state = State::kAccepted;
  // Counted under `key` in the ClientTable (released when it ends).
  bool counted = false;
  // Reported ("Client connected"; its end is reported too): at once when it
  // is admitted, or, when its client had no query left then, once one of
  // its queries is answered.
  bool reported = false;
  RequestLineBuffer buffer;
  ReplyText reply;
  size_t sent = 0;
  // The handler's note of the query under way, until its exchange is over
  // (ConnectionLoop::FinishQuery); a lookup thread may fill it in meanwhile.
  std::unique_ptr<QueryNote> note;
  // The loop's batch of events in which a read last found the socket empty
  // (0: none yet); EPOLLOUT is watched only once a send had to wait.
  uint64_t emptied_in = 0;
  bool watching_output = false;

  // In its loop's list of connections, which owns it.
  ListLink<Connection> link;
  // While it waits on its client: Timeout, from its last progress.
  DeadlineLink<Connection> idle;
  // Until its request line is complete: RequestTimeout, from its start.
  DeadlineLink<Connection> request;
};

}  // namespace vireod
