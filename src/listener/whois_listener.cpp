#include "listener/whois_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>

#include "common/ip_address.h"
#include "listener/errors.h"

namespace vireod {
namespace {

// Deactivation re-checks for remaining connection threads this often.
constexpr auto kConnectionWaitSlice = std::chrono::milliseconds(500);
// Connection threads only parse a line, look it up and send the reply; the
// database client library's connect path is the deepest caller.
constexpr size_t kConnectionStackSize = 256 * 1024;

struct ThreadAttributes {
  pthread_attr_t attr;
  ThreadAttributes() {
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kConnectionStackSize);
  }
};

const pthread_attr_t* ConnectionThreadAttributes() {
  static const ThreadAttributes attributes;
  return &attributes.attr;
}

}  // namespace

WhoisListener::WhoisListener(std::vector<Binding> bindings, int listen_queue,
                             ListenerHandler& handler)
    : bindings_(std::move(bindings)), listen_queue_(listen_queue), handler_(handler) {}

WhoisListener::~WhoisListener() { Deactivate(); }

size_t WhoisListener::ConnectionThreadsForTesting() {
  MutexLock lock(connections_mutex_);
  return connection_threads_;
}

void WhoisListener::Activate() {
  stopping_ = false;
  try {
    for (const Binding& binding : bindings_) {
      auto listening = std::make_unique<ListeningSocket>();
      listening->binding = binding;
      listening->socket.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listening->socket) throw SocketError(errno);
      const int fd = listening->socket.Get();
      listening_.push_back(std::move(listening));
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      handler_.BeforeBind(binding);

      // Only an empty IP means every address: a host name or an IPv6
      // address must not silently expose the service on all interfaces.
      const std::optional<IpAddress> ip =
          binding.ip.empty() ? IpAddress::V4(INADDR_ANY) : IpAddress::Parse(binding.ip);
      if (!ip || !ip->is_v4()) throw BindError();
      sockaddr_storage address{};
      const socklen_t length = ip->ToSockaddr(binding.port, &address);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) throw BindError();
    }
    handler_.AfterBind();
    for (auto& listening : listening_) {
      if (listen(listening->socket.Get(), listen_queue_) != 0) throw SocketError(errno);
      listening->accept_thread = std::thread(&WhoisListener::AcceptLoop, this, listening.get());
    }
    active_ = true;
  } catch (...) {
    Deactivate();
    throw;
  }
}

void WhoisListener::Deactivate() {
  active_ = false;
  stopping_ = true;
  for (auto& listening : listening_) {
    // shutdown wakes an accept thread blocked in accept(); the descriptor is
    // closed only after the thread has ended, so it cannot be reused under it.
    shutdown(listening->socket.Get(), SHUT_RDWR);
    if (listening->accept_thread.joinable()) listening->accept_thread.join();
  }
  listening_.clear();

  MutexLock lock(connections_mutex_);
  // Closing a socket does not wake a thread blocked on it; shutting it down does.
  for (Connection* connection : live_) shutdown(connection->fd(), SHUT_RDWR);
  while (connection_threads_ > 0)
    connection_threads_changed_.WaitFor(connections_mutex_, kConnectionWaitSlice);
}

// accept() blocks: one system call per connection. Deactivation shuts the
// listening socket down, which wakes a blocked accept() at once with EINVAL,
// so a stop is noticed immediately rather than at the end of a time slice.
// (A receive timeout on the listening socket would be inherited by every
// accepted connection, whose reads must never time out.)
void WhoisListener::AcceptLoop(ListeningSocket* listening) {
  while (!stopping_.load(std::memory_order_acquire)) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        accept4(listening->socket.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      StartConnection(UniqueFd(fd), peer, listening->binding);
      continue;
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
        break;
      case EINVAL:  // the socket was shut down: deactivation has begun
        if (stopping_.load(std::memory_order_acquire)) return;
        [[fallthrough]];
      default:
        // Out of descriptors or memory: the pending connection stays queued,
        // so pause instead of spinning until resources are free again.
        poll(nullptr, 0, 10);
        break;
    }
  }
}

void WhoisListener::StartConnection(UniqueFd socket, const sockaddr_in& peer,
                                    const Binding& binding) {
  std::unique_ptr<Connection> connection;
  try {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    connection = std::make_unique<Connection>(std::move(socket),
                                              ClientInfo{ip, ntohs(peer.sin_port), binding.port});
  } catch (...) {
    return;  // dropped before it had a thread: nobody reports it
  }
  Connection* raw = connection.get();
  {
    // Registered before the thread runs, so a deactivation that starts
    // meanwhile cannot miss it.
    MutexLock lock(connections_mutex_);
    live_.insert(raw);
    ++connection_threads_;
  }
  pthread_t thread;
  auto* argument = new std::pair<WhoisListener*, Connection*>(this, connection.release());
  if (pthread_create(&thread, ConnectionThreadAttributes(), &ConnectionThreadMain, argument) != 0) {
    connection.reset(argument->second);
    delete argument;
    MutexLock lock(connections_mutex_);
    live_.erase(raw);
    --connection_threads_;
    connection_threads_changed_.NotifyAll();
  }
}

void* WhoisListener::ConnectionThreadMain(void* argument) {
  std::unique_ptr<std::pair<WhoisListener*, Connection*>> pair(
      static_cast<std::pair<WhoisListener*, Connection*>*>(argument));
  pair->first->RunConnection(std::unique_ptr<Connection>(pair->second));
  return nullptr;
}

void WhoisListener::RunConnection(std::unique_ptr<Connection> connection) {
  try {
    handler_.Connected(connection->client());
    // The exchange closes the connection, so the second step always ends
    // the loop: every connection, a normal one too, is reported with the
    // error that ended it. The common end needs no throw to say so.
    while (ExchangeStep(*connection)) {
    }
    EndConnection(*connection, ConnectionClosed());
  } catch (const std::exception& error) {
    EndConnection(*connection, error);
  } catch (...) {
    EndConnection(*connection, ListenerError("Unknown error"));
  }
  connection.reset();  // closes the descriptor, now that live_ no longer lists it

  MutexLock lock(connections_mutex_);
  --connection_threads_;
  connection_threads_changed_.NotifyAll();
  // Nothing of the listener may be touched after this: deactivation may return.
}

bool WhoisListener::ExchangeStep(Connection& connection) {
  std::string line;
  if (!connection.ReadLine(&line)) return false;
  connection.Write(handler_.Lookup(line));
  connection.Disconnect();
  return true;
}

void WhoisListener::EndConnection(Connection& connection, const std::exception& error) {
  {
    MutexLock lock(connections_mutex_);
    live_.erase(&connection);
  }
  try {
    handler_.Ended(connection.client(), error.what());
  } catch (...) {
    // A failing report must not keep the thread from ending.
  }
}

}  // namespace vireod
