// ConnectionLoop: one event loop thread of the WHOIS listener. It accepts
// connections from every listening socket (shared with the other loops,
// each connection going to one of them), and runs the exchange of each of
// its connections with non-blocking sockets: read one request line, answer
// it (inline when the handler can, else on a lookup thread), send the reply,
// close. Connections that make no progress for the time limit are ended.
//
// Thread safety: everything runs on the loop's own thread, except Stop and
// the completion of lookups, which may come from any thread.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/binding.h"
#include "common/ip_address.h"
#include "common/mutex.h"
#include "common/thread_pool.h"
#include "common/unique_fd.h"
#include "listener/connection.h"
#include "listener/listener_handler.h"
#include "net/client_table.h"

namespace vireod {

// A bound, listening socket of the listener.
struct ListeningSocket {
  Binding binding;
  UniqueFd socket;
};

// What every loop of a listener shares. Constant while the loops run.
struct LoopContext {
  ListenerHandler* handler = nullptr;
  ThreadPool* lookups = nullptr;
  ClientTable* clients = nullptr;
  std::atomic<size_t>* open_connections = nullptr;  // across all loops
  size_t max_connections = 0;
  std::chrono::milliseconds timeout{0};  // zero: no limit
  bool proxy_protocol = false;
  AddressSet trusted_proxies;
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
    std::string reply;
    std::optional<std::string> error;  // what the lookup threw
  };

  void Run();
  void Wake();
  void HandleWake() EXCLUDES(mutex_);
  void BeginStop();

  void Accept(const ListeningSocket& listening);
  void AcceptOverLimit(int listening_fd);
  // Counts the connection under its client's address; false when it was
  // refused and is gone.
  bool Admit(Connection* c);
  void OnEvents(Connection* c, uint32_t events);
  void ReadProxyHeader(Connection* c);
  void ReadRequest(Connection* c);
  void Answer(Connection* c, std::string line);
  void Answered(Connection* c, std::string reply);
  void Write(Connection* c);
  void CloseExchange(Connection* c);
  void NextBufferedLine(Connection* c);
  void Finish(Connection* c, std::string_view reason);
  // Receives once into scratch_: bytes, 0 at the end of the stream, -1
  // with errno set.
  ssize_t Receive(Connection* c, int flags);

  // Timeout bookkeeping: connections that wait on their client.
  void Touch(Connection* c);
  void Untime(Connection* c);
  int NextTimeoutMs() const;
  void ExpireTimeouts();

  const LoopContext& context_;
  const std::vector<ListeningSocket*> listening_;
  UniqueFd epoll_;
  UniqueFd wake_;
  // Kept open so that, out of descriptors, a pending connection can still be
  // accepted and closed instead of staying in the backlog.
  UniqueFd spare_;
  std::thread thread_;

  Mutex mutex_;
  std::vector<LookupDone> done_ GUARDED_BY(mutex_);
  bool stop_requested_ GUARDED_BY(mutex_) = false;

  // Loop thread only.
  bool stopping_ = false;
  size_t connections_ = 0;
  Connection* all_ = nullptr;
  Connection* timed_head_ = nullptr;
  Connection* timed_tail_ = nullptr;
  std::vector<Connection*> ended_;  // deleted after the batch of events that ended them
  std::unique_ptr<char[]> scratch_;
};

}  // namespace vireod
