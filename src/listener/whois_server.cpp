#include "listener/whois_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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

bool ParseDottedQuad(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t digits = 0;
    unsigned number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0 || number > 255) return false;
    value = (value << 8) | number;
  }
  if (i != text.size()) return false;
  *address = htonl(value);
  return true;
}

TIdWhoIsServer::~TIdWhoIsServer() { SetActive(false); }

void TIdWhoIsServer::SetActive(bool active) {
  if (active == active_) return;
  if (active)
    Activate();
  else
    Deactivate();
}

size_t TIdWhoIsServer::ConnectionThreadCount() {
  MutexLock lock(connections_mutex_);
  return connection_threads_;
}

void TIdWhoIsServer::Activate() {
  stopping_ = false;
  try {
    for (TIdSocketHandle& binding : Bindings) {
      auto listening = std::make_unique<TListeningSocket>();
      listening->binding = binding;
      listening->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listening->fd < 0) throw EIdSocketError(errno);
      TListeningSocket& entry = *listening;
      listening_.push_back(std::move(listening));
      if (ReuseSocket) {
        int one = 1;
        setsockopt(entry.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      }
      if (OnBeforeBind) OnBeforeBind(binding);

      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(binding.Port);
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      // Only an empty IP means every address: a host name or an IPv6
      // address must not silently expose the service on all interfaces.
      if (!binding.IP.empty() && !ParseDottedQuad(binding.IP, &address.sin_addr.s_addr))
        throw EIdCouldNotBindSocket();
      if (bind(entry.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw EIdCouldNotBindSocket();
    }
    if (OnAfterBind) OnAfterBind(this);
    for (auto& listening : listening_) {
      if (listen(listening->fd, ListenQueue) != 0) throw EIdSocketError(errno);
      listening->accept_thread = std::thread(&TIdWhoIsServer::AcceptLoop, this, listening.get());
    }
    active_ = true;
  } catch (...) {
    Deactivate();
    throw;
  }
}

void TIdWhoIsServer::Deactivate() {
  active_ = false;
  stopping_ = true;
  for (auto& listening : listening_) {
    // shutdown wakes an accept thread blocked in accept(); the descriptor is
    // closed only after the thread has ended, so it cannot be reused under it.
    shutdown(listening->fd, SHUT_RDWR);
    if (listening->accept_thread.joinable()) listening->accept_thread.join();
    close(listening->fd);
  }
  listening_.clear();

  MutexLock lock(connections_mutex_);
  // Closing a socket does not wake a thread blocked on it; shutting it down does.
  for (TIdContext* context : live_) shutdown(context->fd(), SHUT_RDWR);
  while (connection_threads_ > 0)
    connection_threads_changed_.WaitFor(connections_mutex_, kConnectionWaitSlice);
}

// accept() blocks: one system call per connection. Deactivation shuts the
// listening socket down, which wakes a blocked accept() at once with EINVAL,
// so a stop is noticed immediately rather than at the end of a time slice.
// (A receive timeout on the listening socket would be inherited by every
// accepted connection, whose reads must never time out.)
void TIdWhoIsServer::AcceptLoop(TListeningSocket* listening) {
  while (!stopping_.load(std::memory_order_acquire)) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listening->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      StartConnection(fd, peer, listening->binding);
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

void TIdWhoIsServer::StartConnection(int fd, const sockaddr_in& peer,
                                     const TIdSocketHandle& binding) {
  TIdContext* context;
  try {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    context = new TIdContext(fd, ip, ntohs(peer.sin_port), binding);
  } catch (...) {
    close(fd);  // dropped before it had a thread: nobody reports it
    return;
  }
  {
    // Registered before the thread runs, so a deactivation that starts
    // meanwhile cannot miss it.
    MutexLock lock(connections_mutex_);
    live_.insert(context);
    ++connection_threads_;
  }
  pthread_t thread;
  auto* argument = new std::pair<TIdWhoIsServer*, TIdContext*>(this, context);
  if (pthread_create(&thread, ConnectionThreadAttributes(), &ConnectionThreadMain, argument) != 0) {
    delete argument;
    {
      MutexLock lock(connections_mutex_);
      live_.erase(context);
      --connection_threads_;
      connection_threads_changed_.NotifyAll();
    }
    delete context;
  }
}

void* TIdWhoIsServer::ConnectionThreadMain(void* argument) {
  auto* pair = static_cast<std::pair<TIdWhoIsServer*, TIdContext*>*>(argument);
  TIdWhoIsServer* server = pair->first;
  TIdContext* context = pair->second;
  delete pair;
  server->RunConnection(context);
  return nullptr;
}

void TIdWhoIsServer::RunConnection(TIdContext* raw_context) {
  std::unique_ptr<TIdContext> context(raw_context);
  try {
    if (OnConnect) OnConnect(*context);
    // The exchange closes the connection, so the second step always ends
    // the loop: every connection, a normal one too, is reported with the
    // error that ended it. The common end needs no throw to say so.
    while (ExchangeStep(*context)) {
    }
    EndConnection(*context, EIdConnClosedGracefully());
  } catch (const std::exception& error) {
    EndConnection(*context, error);
  } catch (...) {
    EndConnection(*context, EIdException("Unknown error"));
  }
  context.reset();  // closes the descriptor, now that live_ no longer lists it

  MutexLock lock(connections_mutex_);
  --connection_threads_;
  connection_threads_changed_.NotifyAll();
  // Nothing of the server may be touched after this: deactivation may return.
}

bool TIdWhoIsServer::ExchangeStep(TIdContext& context) {
  std::string line;
  if (!context.ReadLn(&line)) return false;
  std::string response;
  if (OnCommandLookup) OnCommandLookup(context, line, response);
  context.Write(response);
  context.Disconnect();
  return true;
}

void TIdWhoIsServer::EndConnection(TIdContext& context, const std::exception& error) {
  {
    MutexLock lock(connections_mutex_);
    live_.erase(&context);
  }
  try {
    if (OnException) OnException(context, error);
  } catch (...) {
    // A failing report must not keep the thread from ending.
  }
}

}  // namespace vireod
