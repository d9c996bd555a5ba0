#include "net/acceptor.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/errno_text.h"
#include "net/proxy_protocol.h"

namespace vireod {
namespace {

constexpr int kMaxEvents = 64;
// The longest PROXY header: a version 2 one with its largest length.
constexpr size_t kMaxProxyHeader = 16 + kMaxProxyV2Length;

}  // namespace

Acceptor::Acceptor(std::vector<ListeningSocket> listening, AcceptorOptions options,
                   ClientTable& clients, AcceptorHandler& handler)
    : listening_(std::move(listening)),
      options_(std::move(options)),
      slots_(options_.limits.max_connections),
      clients_(clients),
      handler_(handler) {}

Acceptor::~Acceptor() { Stop(); }

void Acceptor::Start() {
  if (!poller_.Open()) throw std::runtime_error("cannot create an event loop: " + ErrnoText(errno));
  for (size_t i = 0; i < listening_.size(); ++i) {
    if (!poller_.Add(listening_[i].socket.Get(), EPOLLIN, EpollTag::Listening(i)))
      throw std::runtime_error("cannot watch a listening socket: " + ErrnoText(errno));
  }
  thread_ = std::thread(&Acceptor::Run, this);
}

void Acceptor::Stop() {
  stop_ = true;
  poller_.Wake();
  if (thread_.joinable()) thread_.join();
  while (Pending* pending = pending_.Front()) Drop(pending);
}

void Acceptor::Closed(const IpAddress& client) {
  if (!options_.limits.trusted_proxies.Contains(client))
    clients_.Release(client.ToClientKey(), Clock::now());
  slots_.Release();
}

void Acceptor::Run() {
  epoll_event events[kMaxEvents];
  Clock::time_point next_tick = Clock::now() + options_.tick;
  while (!stop_) {
    const int n = poller_.Wait(events, kMaxEvents, NextDeadline(next_tick), Clock::now());
    for (int i = 0; i < n && !stop_; ++i) {
      const EpollTag tag = EpollTag::Of(events[i]);
      if (tag.IsWake()) continue;
      if (tag.IsListening()) {
        Accept(listening_[tag.listening_index()]);
      } else {
        ReadProxyHeader(tag.item<Pending>());
      }
    }
    const Clock::time_point now = Clock::now();
    while (Pending* pending = deadlines_.Expired(now)) Drop(pending);
    if (now >= next_tick) {
      handler_.Tick(now);
      next_tick = now + options_.tick;
    }
  }
}

Acceptor::Clock::time_point Acceptor::NextDeadline(Clock::time_point next_tick) const {
  const Pending* pending = deadlines_.Front();
  return pending != nullptr ? std::min(next_tick, pending->request.due) : next_tick;
}

void Acceptor::Accept(const ListeningSocket& listening) {
  AcceptBatch(
      listening, reserve_, slots_, [this](Accepted&& accepted) { Take(std::move(accepted)); },
      [this](const ClientInfo& client) { handler_.Refused(Refusal::kServerFull, client, false); });
}

void Acceptor::Take(Accepted&& accepted) {
  const ClientInfo& client = accepted.client;
  if (!options_.limits.proxy_protocol || !options_.limits.trusted_proxies.Contains(client.address))
    return Admit(std::move(accepted.socket), client);
  // The client's address comes with the header; until then nothing is
  // counted under the proxy's.
  Pending* pending = pending_.Add(std::make_unique<Pending>(std::move(accepted.socket), client));
  if (options_.limits.request_timeout.count() > 0)
    deadlines_.Add(pending, Clock::now() + options_.limits.request_timeout);
  if (!poller_.Add(pending->socket.Get(), EPOLLIN | EPOLLRDHUP | EPOLLET, EpollTag::Item(pending)))
    Drop(pending);
}

void Acceptor::Admit(UniqueFd socket, const ClientInfo& client) {
  // A trusted proxy's own connection carries many clients: it is not capped
  // under the proxy's address.
  const ClientTable::Verdict verdict =
      options_.limits.trusted_proxies.Contains(client.address)
          ? ClientTable::Verdict{}
          : clients_.AdmitConnection(client.address.ToClientKey(), Clock::now());
  if (verdict.admission == ClientTable::Admission::kTooManyConnections) {
    slots_.Release();
    handler_.Refused(Refusal::kTooManyConnections, client, verdict.log);
    return;  // closed at once
  }
  if (!handler_.Handoff(std::move(socket), client)) Closed(client.address);
}

void Acceptor::ReadProxyHeader(Pending* pending) {
  char header_bytes[kMaxProxyHeader];
  // Peeked, not read: the bytes after the header are the request, which
  // must reach the receiver untouched.
  ssize_t n;
  do {
    n = recv(pending->socket.Get(), header_bytes, sizeof header_bytes, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return Drop(pending);
  ProxyHeader header;
  size_t length = 0;
  switch (
      ParseProxyHeader(std::string_view(header_bytes, static_cast<size_t>(n)), &header, &length)) {
    case ProxyParseResult::kNeedMore:
      return;  // the next bytes come with a new edge
    case ProxyParseResult::kMalformed:
      return Drop(pending);
    case ProxyParseResult::kDone:
      break;
  }
  // Now the header alone leaves the socket.
  ssize_t taken;
  do {
    taken = recv(pending->socket.Get(), header_bytes, length, 0);
  } while (taken < 0 && errno == EINTR);
  if (taken != static_cast<ssize_t>(length)) return Drop(pending);
  // The socket is the receiver's from here: it must not stay watched.
  if (!poller_.Remove(pending->socket.Get())) return Drop(pending);
  deadlines_.Remove(pending);
  const std::unique_ptr<Pending> admitted = pending_.Take(pending);
  ClientInfo client = admitted->client;
  if (!header.local) client = ClientInfo{header.source, header.source_port, client.server_port};
  Admit(std::move(admitted->socket), client);
}

void Acceptor::Drop(Pending* pending) {
  deadlines_.Remove(pending);
  pending_.Take(pending);  // deleted: its socket closed, which also leaves the epoll set
  slots_.Release();
}

}  // namespace vireod
