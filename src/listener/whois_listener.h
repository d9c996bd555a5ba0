// WhoisListener: the WHOIS listener. Binds every entry of its binding list
// (IPv4 or IPv6), and serves the connections on a fixed set of event loops:
// read one request line, ask the handler for the reply (on a bounded pool
// of lookup threads when the answer may block), send it unchanged, close.
// Every connection that was reported as connected ends with a call of the
// handler's Ended, naming what ended it ("Connection Closed Gracefully."
// for a normal one). The thread count does not grow with the clients.
//
// Threads: BeforeBind and AfterBind run on the thread that activates; the
// other handler calls on the loops and lookup threads, several at once.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "common/binding.h"
#include "common/ip_address.h"
#include "common/thread_pool.h"
#include "listener/connection_loop.h"
#include "listener/listener_handler.h"
#include "net/client_table.h"
#include "net/connection_limits.h"
#include "net/connection_slots.h"

namespace vireod {

struct ListenerOptions {
  std::vector<Binding> bindings;
  int listen_queue = 4096;
  ConnectionLimits limits;         // request_timeout: the request line within
  size_t event_loops = 0;          // 0: one per CPU this process may run on
  std::string rate_limited_reply;  // the reply to a query over the rate limit
};

class WhoisListener {
 public:
  // `clients`, `lookups` and `handler` must outlive the listener; the
  // lookups that may block run on `lookups`.
  WhoisListener(ListenerOptions options, ClientTable& clients, ThreadPool& lookups,
                ListenerHandler& handler);
  // Deactivates: every connection ends before the listener is gone.
  ~WhoisListener();
  WhoisListener(const WhoisListener&) = delete;
  WhoisListener& operator=(const WhoisListener&) = delete;

  // Binds every entry in order (SO_REUSEADDR set first, IPV6_V6ONLY on IPv6
  // sockets; BeforeBind before each), calls AfterBind, then listens and
  // starts the loops. On any error the listener deactivates itself and
  // rethrows; a failed bind is BindError. Not thread safe; call once.
  void Activate();
  // Stops accepting, ends every connection (those with a lookup running once
  // it is done) and returns when the last has ended. Does nothing when
  // inactive.
  void Deactivate();
  bool active() const { return active_; }

  // Connections open now, across all loops. Thread safe.
  size_t OpenConnections() const { return slots_.open(); }

 private:
  const ListenerOptions options_;
  ListenerHandler& handler_;
  ConnectionSlots slots_;
  LoopContext context_;

  // Start/stop path only (the thread that activates and deactivates).
  bool active_ = false;
  std::vector<std::unique_ptr<ListeningSocket>> listening_;
  std::vector<std::unique_ptr<ConnectionLoop>> loops_;
};

}  // namespace vireod
