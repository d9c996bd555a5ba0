// ConnectionLoop: one event loop thread of the WHOIS listener. It accepts
// connections from every listening socket (shared with the other loops,
// each connection going to one of them), and runs the exchange of each of
// its connections with non-blocking sockets: read one request line, answer
// it (inline when the handler can, else on a lookup thread), send the reply,
// close. Connections that make no progress for Timeout, or whose request
// line is not complete within RequestTimeout of their start, are ended.
//
// Thread safety: everything runs on the loop's own thread, except Stop and
// the completion of lookups, which may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/binding.h"
#include "common/ip_address.h"
#include "common/mutex.h"
#include "common/owning_list.h"
#include "common/thread_pool.h"
#include "common/unique_fd.h"
#include "listener/connection.h"
#include "listener/listener_handler.h"
#include "net/accept.h"
#include "net/client_table.h"
#include "net/connection_limits.h"
#include "net/connection_slots.h"
#include "net/deadline_list.h"
#include "net/descriptor_reserve.h"
#include "net/listening_socket.h"
#include "net/poller.h"

namespace vireod {

// What every loop of a listener shares. Constant while the loops run.
struct LoopContext {
  ListenerHandler* handler = nullptr;
  ThreadPool* lookups = nullptr;
  ClientTable* clients = nullptr;
  ConnectionSlots* slots = nullptr;  // MaxConnections, across all loops
  // Trusted proxies are exempt from the per-address limits themselves;
  // max_connections is the slots'.
  ConnectionLimits limits;
  std::string rate_limited_reply;  // the reply to a query over the rate limit
};

class ConnectionLoop {
 public:
  ConnectionLoop(const LoopContext& context, const std::vector<ListeningSocket*>& listening);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  void Start();
  // Stops accepting and ends every connection: at once where it waits on its
  // client, after its lookup where one runs. Returns at once; Join waits.
  // Thread safe.
  void Stop() EXCLUDES(mutex_);
  void Join();

 private:
  struct LookupDone {
    Connection* connection;
    ReplyText reply;
    std::optional<std::string> error;  // what the lookup threw
  };

  void Run();
  void HandleWake() EXCLUDES(mutex_);
  void BeginStop();

  void Accept(const ListeningSocket& listening);
  // A connection with its slot: watched, timed, and admitted (or, from a
  // trusted proxy, left to its PROXY header).
  void Take(Accepted&& accepted);
  // Counts the connection under its client's address and reports it; false
  // when it was refused and is gone. A trusted proxy's own connection (no
  // PROXY header names another client) carries checks and relayed queries,
  // and is never capped or rate-limited under the proxy's address.
  bool Admit(Connection* c);
  void OnEvents(Connection* c, uint32_t events);
  // Runs the exchange of `c` as far as it goes without waiting. Each step
  // below returns true when it moved `c` to another state (the loop then
  // takes the next step), false when `c` waits or has ended.
  void Advance(Connection* c);
  bool ReadProxyHeader(Connection* c);
  // The next request line: kReading reads the socket until one is in;
  // kDraining takes only lines that came with the first, and ends `c`
  // when none is left.
  bool ReadLine(Connection* c);
  bool Write(Connection* c);
  // A request line is complete: takes a token, and answers it or starts its
  // lookup (`c` is kReading or kDraining).
  void StartQuery(Connection* c, std::string line);
  // The reply of `c` is known: to be sent, or dropped after the first reply.
  void SetReply(Connection* c, ReplyText reply);
  // "Client connected": the connection is reported, and so will its end be.
  void Report(Connection* c);
  // The query under way is over, with `sent` bytes of its reply gone: its
  // note, if any, goes back to the handler.
  void FinishQuery(Connection* c, size_t sent);
  // A request refused unread (the handler's Rejected), and the end of `c`.
  void Reject(Connection* c, std::string_view reason);
  // The one way a connection ends, whatever its state: what it is reported
  // as (`reason`, when it was reported), what it held (its count under the
  // client's address, its slot, its deadlines) given back, its socket shut
  // down (unless the reply's end did so) and closed, and `c` deleted after
  // this batch of events.
  void End(Connection* c, std::string_view reason);
  // Receives once into the connection's buffer: bytes, 0 at the end of the
  // stream, -1 with errno set.
  ssize_t Receive(Connection* c, int flags);
  // Adds EPOLLOUT to what the loop watches for `c`; false when that failed
  // (and `c` has ended).
  bool WatchOutput(Connection* c);

  // Time limits: connections that wait on their client, and connections
  // whose request line is not complete yet.
  void Touch(Connection* c);
  void Untime(Connection* c);
  // The first deadline of either kind; nullopt when none is set.
  std::optional<Connection::Clock::time_point> NextDeadline() const;
  void ExpireTimeouts();

  const LoopContext& context_;
  const std::vector<ListeningSocket*> listening_;
  Poller poller_;
  DescriptorReserve reserve_;  // the loop thread's
  std::thread thread_;

  Mutex mutex_;
  std::vector<LookupDone> done_ GUARDED_BY(mutex_);
  bool stop_requested_ GUARDED_BY(mutex_) = false;

  // Loop thread only.
  // The time, read once per batch of events (after epoll_wait returns): a
  // deadline set or checked a moment late is good enough at the scale of
  // the time limits, and the clock is read once instead of per step.
  Connection::Clock::time_point now_;
  uint64_t batch_ = 0;  // counts the batches of events
  bool stopping_ = false;
  OwningList<Connection, &Connection::link> connections_;  // every open one
  DeadlineList<Connection, &Connection::idle> idle_;
  DeadlineList<Connection, &Connection::request> requests_;
  // Ended ones, deleted after the batch of events that ended them (its
  // capacity stays: no allocation per connection).
  std::vector<std::unique_ptr<Connection>> ended_;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace vireod
