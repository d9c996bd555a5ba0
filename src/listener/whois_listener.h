// WhoisListener: the WHOIS listener. One listening IPv4 socket and accept
// thread per binding, one thread per accepted connection running the
// exchange: read one request line, ask the handler for the reply, send it
// unchanged, close. Every connection ends with a call of the handler's
// Ended, naming what ended it ("Connection Closed Gracefully." for a normal
// one).
//
// Threads: BeforeBind and AfterBind run on the thread that activates;
// Connected, Lookup and Ended on connection threads, several at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/binding.h"
#include "common/mutex.h"
#include "common/unique_fd.h"
#include "listener/connection.h"
#include "listener/listener_handler.h"

namespace vireod {

class WhoisListener {
 public:
  // `handler` must outlive the listener.
  WhoisListener(std::vector<Binding> bindings, int listen_queue, ListenerHandler& handler);
  // Deactivates: every connection ends before the listener is gone.
  ~WhoisListener();
  WhoisListener(const WhoisListener&) = delete;
  WhoisListener& operator=(const WhoisListener&) = delete;

  // Binds every entry in order (SO_REUSEADDR set first; BeforeBind before
  // each), calls AfterBind, then listens and starts the accept threads. On
  // any error the listener deactivates itself and rethrows; a failed bind is
  // BindError. Not thread safe; call once.
  void Activate();
  // Stops accepting, ends every live connection and returns once the last
  // connection thread has ended. Does nothing when inactive.
  void Deactivate() EXCLUDES(connections_mutex_);
  bool active() const { return active_; }

  size_t ConnectionThreadsForTesting() EXCLUDES(connections_mutex_);

 private:
  struct ListeningSocket {
    Binding binding;
    UniqueFd socket;
    std::thread accept_thread;
  };

  void AcceptLoop(ListeningSocket* listening);
  void StartConnection(UniqueFd socket, const sockaddr_in& peer, const Binding& binding)
      EXCLUDES(connections_mutex_);
  static void* ConnectionThreadMain(void* argument);
  void RunConnection(std::unique_ptr<Connection> connection) EXCLUDES(connections_mutex_);
  // One request: false when the connection turned out to be closed before
  // a complete line arrived.
  bool ExchangeStep(Connection& connection);
  void EndConnection(Connection& connection, const std::exception& error)
      EXCLUDES(connections_mutex_);

  // Constant after construction.
  const std::vector<Binding> bindings_;
  const int listen_queue_;
  ListenerHandler& handler_;

  // Start/stop path only (the thread that activates and deactivates).
  bool active_ = false;
  std::vector<std::unique_ptr<ListeningSocket>> listening_;
  // Read by the accept threads.
  std::atomic<bool> stopping_{false};

  // Live connections, so deactivation can shut their sockets down, and the
  // number of connection threads not yet finished, so it can wait for them.
  // A connection's descriptor stays open while it is in live_.
  Mutex connections_mutex_;
  std::unordered_set<Connection*> live_ GUARDED_BY(connections_mutex_);
  size_t connection_threads_ GUARDED_BY(connections_mutex_) = 0;
  CondVar connection_threads_changed_;
};

}  // namespace vireod
