// Acceptor: the front door of a listener that hands its connections to
// another server (libmicrohttpd serves RDAP and the metrics). One thread
// accepts from every listening socket, and closes at once what is over
// MaxConnections, over the descriptors (a spare one is kept to accept and
// close such a connection instead of leaving it in the backlog) or over its
// address's cap; reads the PROXY header of a trusted proxy without taking a
// byte of the request that follows; and hands every admitted connection
// over. Admitted connections count until Closed says they ended.
//
// The same thread calls the handler's Tick regularly, so that the receiver
// can apply time limits of its own there.
//
// Thread safety: Start and Stop on one thread; Closed and Open from any.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "common/ip_address.h"
#include "common/owning_list.h"
#include "common/unique_fd.h"
#include "net/accept.h"
#include "net/client_info.h"
#include "net/client_table.h"
#include "net/connection_limits.h"
#include "net/connection_slots.h"
#include "net/deadline_list.h"
#include "net/descriptor_reserve.h"
#include "net/listening_socket.h"
#include "net/poller.h"
#include "net/refusal.h"

namespace vireod {

class AcceptorHandler {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~AcceptorHandler() = default;

  // All on the acceptor's thread.
  // Takes an admitted connection (non-blocking); false when it could not,
  // having closed it.
  virtual bool Handoff(UniqueFd socket, const ClientInfo& client) = 0;
  // A connection of `client` was closed at once (kTooManyConnections,
  // kServerFull).
  virtual void Refused(Refusal refusal, const ClientInfo& client, bool first_in_a_minute) = 0;
  // Called at least every AcceptorOptions::tick while the acceptor runs.
  virtual void Tick(Clock::time_point now) = 0;
};

struct AcceptorOptions {
  // request_timeout: a trusted proxy's PROXY header is complete within it
  // (timeout is the receiver's); trusted proxies' own connections are never
  // capped per address.
  ConnectionLimits limits;
  std::chrono::milliseconds tick{250};
};

class Acceptor {
 public:
  using Clock = std::chrono::steady_clock;

  // `clients` and `handler` must outlive the acceptor.
  Acceptor(std::vector<ListeningSocket> listening, AcceptorOptions options, ClientTable& clients,
           AcceptorHandler& handler);
  // Stops.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Starts the thread. Throws runtime_error when it cannot watch its sockets.
  void Start();
  // Stops accepting and closes the connections still at their PROXY header;
  // returns once the thread has ended. Handed-over connections are the
  // receiver's to end.
  void Stop();

  // A handed-over connection of `client` ended. Thread safe.
  void Closed(const IpAddress& client);
  // Connections accepted and not yet closed. Thread safe.
  size_t Open() const { return slots_.open(); }
  size_t max_connections() const { return slots_.max(); }

 private:
  // A trusted proxy's connection whose PROXY header is not complete yet.
  struct Pending {
    Pending(UniqueFd socket_fd, const ClientInfo& client_info)
        : socket(std::move(socket_fd)), client(client_info) {}

    UniqueFd socket;
    ClientInfo client;
    ListLink<Pending> link;  // in pending_, which owns it
    DeadlineLink<Pending> request;
  };

  void Run();
  void Accept(const ListeningSocket& listening);
  // A connection with its slot: admitted, or (from a trusted proxy) watched
  // until its PROXY header is in.
  void Take(Accepted&& accepted);
  // Counts the connection under its client's address and hands it over.
  void Admit(UniqueFd socket, const ClientInfo& client);
  // Reads what has come of a PROXY header: admits the connection once the
  // header is complete, drops it when the header is malformed.
  void ReadProxyHeader(Pending* pending);
  // Closes and deletes `pending`, and gives its slot back.
  void Drop(Pending* pending);
  // The next tick, or the first PROXY header's deadline before it.
  Clock::time_point NextDeadline(Clock::time_point next_tick) const;

  std::vector<ListeningSocket> listening_;
  const AcceptorOptions options_;
  ConnectionSlots slots_;
  ClientTable& clients_;
  AcceptorHandler& handler_;
  Poller poller_;
  DescriptorReserve reserve_;  // the acceptor thread's
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // Acceptor thread only.
  OwningList<Pending, &Pending::link> pending_;
  DeadlineList<Pending, &Pending::request> deadlines_;
};

}  // namespace vireod
