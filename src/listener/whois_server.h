// TIdWhoIsServer: the WHOIS listener. One listening IPv4 socket and accept
// thread per binding entry, one thread per accepted connection running the
// exchange: read one request line, hand it to OnCommandLookup, send the
// reply unchanged, close. Every connection ends through OnException with
// the error that ended it ("Connection Closed Gracefully." for a normal one).
//
// Threads: events OnBeforeBind and OnAfterBind run on the thread that sets
// Active; OnConnect, OnCommandLookup and OnException on connection threads,
// several at once. Settings and events must be in place before activation
// and stay unchanged while active.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "listener/connection.h"
#include "listener/socket_handle.h"

namespace vireod {

class TIdWhoIsServer {
 public:
  using TIdSocketHandleEvent = std::function<void(TIdSocketHandle& AHandle)>;
  using TNotifyEvent = std::function<void(TIdWhoIsServer* Sender)>;
  using TIdServerThreadEvent = std::function<void(TIdContext& AContext)>;
  using TIdServerThreadExceptionEvent =
      std::function<void(TIdContext& AContext, const std::exception& AException)>;
  using TGetEvent =
      std::function<void(TIdContext& AContext, const std::string& ALookup, std::string& VResponse)>;
  enum TIdStatus { hsResolving, hsConnecting, hsConnected, hsDisconnecting, hsDisconnected };
  using TIdStatusEvent =
      std::function<void(TIdWhoIsServer* ASender, TIdStatus AStatus, const std::string& AStatusText)>;

  TIdWhoIsServer() = default;
  // Deactivates: every connection ends before the server is gone.
  ~TIdWhoIsServer();
  TIdWhoIsServer(const TIdWhoIsServer&) = delete;
  TIdWhoIsServer& operator=(const TIdWhoIsServer&) = delete;

  std::vector<TIdSocketHandle> Bindings;
  uint16_t DefaultPort = 43;
  bool ReuseSocket = true;
  int ListenQueue = 15;

  TIdSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnDisconnect;
  TIdServerThreadExceptionEvent OnException;
  TGetEvent OnCommandLookup;
  TIdStatusEvent OnStatus;

  bool Active() const { return active_; }
  // true: binds every entry (SO_REUSEADDR before bind; OnBeforeBind before
  // each), raises OnAfterBind, then listens and starts the accept threads.
  // On any error the listener deactivates itself and rethrows; a failed bind
  // is EIdCouldNotBindSocket. false: stops accepting, ends every live
  // connection and returns once the last connection thread has ended.
  // Setting the present value does nothing.
  void SetActive(bool active);

  // Number of connection threads still running. Thread safe.
  size_t ConnectionThreadCount() EXCLUDES(connections_mutex_);

 private:
  struct TListeningSocket {
    TIdSocketHandle binding;
    int fd = -1;
    std::thread accept_thread;
  };

  void Activate();
  void Deactivate() EXCLUDES(connections_mutex_);
  void AcceptLoop(TListeningSocket* listening);
  void StartConnection(int fd, const sockaddr_in& peer, const TIdSocketHandle& binding)
      EXCLUDES(connections_mutex_);
  static void* ConnectionThreadMain(void* context);
  void RunConnection(TIdContext* context) EXCLUDES(connections_mutex_);
  // One request: false when the connection turned out to be closed before
  // a complete line arrived.
  bool ExchangeStep(TIdContext& context);
  void EndConnection(TIdContext& context, const std::exception& error)
      EXCLUDES(connections_mutex_);

  // Start/stop path only (the thread that sets Active).
  bool active_ = false;
  std::vector<std::unique_ptr<TListeningSocket>> listening_;
  // Read by the accept threads.
  std::atomic<bool> stopping_{false};

  // Live connections, so deactivation can shut their sockets down, and the
  // number of connection threads not yet finished, so it can wait for them.
  // A connection's descriptor stays open while it is in live_.
  Mutex connections_mutex_;
  std::unordered_set<TIdContext*> live_ GUARDED_BY(connections_mutex_);
  size_t connection_threads_ GUARDED_BY(connections_mutex_) = 0;
  CondVar connection_threads_changed_;
};

// Parses four dot-separated decimal numbers 0-255 into a network-order
// address; false for anything else.
bool ParseDottedQuad(const std::string& text, uint32_t* address);

}  // namespace vireod
