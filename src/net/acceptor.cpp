#include "net/acceptor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/errno_text.h"
#include "net/proxy_protocol.h"
#include "net/system_limits.h"

namespace vireod {
namespace {

constexpr int kAcceptBatch = 64;
constexpr int kMaxEvents = 64;
// epoll data: a Pending*, or one of these tags (pointers are aligned).
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kListeningTag = 2;  // | index << 3
// The longest PROXY header: a version 2 one with its largest length.
constexpr size_t kMaxProxyHeader = 16 + kMaxProxyV2Length;

}  // namespace

Acceptor::Acceptor(std::vector<ListeningSocket> listening, AcceptorOptions options,
                   ClientTable& clients, AcceptorHandler& handler)
    : listening_(std::move(listening)),
      options_(std::move(options)),
      max_connections_(options_.limits.max_connections == 0
                           ? DescriptorLimit()
                           : std::min(options_.limits.max_connections, DescriptorLimit())),
      clients_(clients),
      handler_(handler),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Acceptor::~Acceptor() { Stop(); }

void Acceptor::Start() {
  if (!epoll_ || !wake_)
    throw std::runtime_error("cannot create an event loop: " + ErrnoText(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event);
  for (size_t i = 0; i < listening_.size(); ++i) {
    event.data.u64 = kListeningTag | (i << 3);
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listening_[i].socket.Get(), &event) != 0)
      throw std::runtime_error("cannot watch a listening socket: " + ErrnoText(errno));
  }
  thread_ = std::thread(&Acceptor::Run, this);
}

void Acceptor::Stop() {
  stop_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  while (!pending_.empty()) Drop(pending_.back());
}

void Acceptor::Closed(const IpAddress& client) {
  if (!options_.limits.trusted_proxies.Contains(client))
    clients_.Release(client.ToClientKey(), Clock::now());
  open_.fetch_sub(1, std::memory_order_relaxed);
}

void Acceptor::Run() {
  epoll_event events[kMaxEvents];
  Clock::time_point next_tick = Clock::now() + options_.tick;
  while (!stop_) {
    const int n = epoll_wait(epoll_.Get(), events, kMaxEvents, NextWaitMs(next_tick));
    for (int i = 0; i < n && !stop_; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == kWakeTag) continue;
      if ((data & 7) == kListeningTag) {
        Accept(listening_[data >> 3]);
      } else {
        ReadProxyHeader(reinterpret_cast<Pending*>(data));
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

int Acceptor::NextWaitMs(Clock::time_point next_tick) const {
  Clock::time_point due = next_tick;
  if (const Pending* pending = deadlines_.Front()) due = std::min(due, pending->request.due);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void Acceptor::Accept(const ListeningSocket& listening) {
  const int listening_fd = listening.socket.Get();
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listening_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        if (reserve_.AcceptAndClose(listening_fd))
          handler_.Refused(Refusal::kServerFull, IpAddress(), false);
        continue;
      }
      return;  // EAGAIN: none left
    }
    UniqueFd socket(fd);
    uint16_t port = 0;
    const std::optional<IpAddress> address =
        IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), length, &port);
    if (!address) continue;
    if (open_.fetch_add(1, std::memory_order_relaxed) >= max_connections_) {
      open_.fetch_sub(1, std::memory_order_relaxed);
      handler_.Refused(Refusal::kServerFull, *address, false);
      continue;  // closed at once: no bytes sent
    }
    const ClientInfo client{*address, port, listening.binding.port};
    if (!options_.limits.proxy_protocol || !options_.limits.trusted_proxies.Contains(*address)) {
      Admit(std::move(socket), client);
      continue;
    }
    // The client's address comes with the header; until then nothing is
    // counted under the proxy's.
    auto* pending = new Pending{std::move(socket), client, {}};
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = pending;
    pending_.push_back(pending);
    if (options_.limits.request_timeout.count() > 0)
      deadlines_.Add(pending, Clock::now() + options_.limits.request_timeout);
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, pending->socket.Get(), &event) != 0) Drop(pending);
  }
}

void Acceptor::Admit(UniqueFd socket, const ClientInfo& client) {
  // A trusted proxy's own connection carries many clients: it is not capped
  // under the proxy's address.
  const ClientTable::Verdict verdict =
      options_.limits.trusted_proxies.Contains(client.address)
          ? ClientTable::Verdict{}
          : clients_.AdmitConnection(client.address.ToClientKey(), Clock::now());
  if (verdict.admission == ClientTable::Admission::kTooManyConnections) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    handler_.Refused(Refusal::kTooManyConnections, client.address, verdict.log);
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
  ClientInfo client = pending->client;
  if (!header.local) client = ClientInfo{header.source, header.source_port, client.server_port};
  UniqueFd socket = std::move(pending->socket);
  deadlines_.Remove(pending);
  std::erase(pending_, pending);
  epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, socket.Get(), nullptr);
  delete pending;
  Admit(std::move(socket), client);
}

void Acceptor::Drop(Pending* pending) {
  deadlines_.Remove(pending);
  std::erase(pending_, pending);
  pending->socket.Reset();  // also leaves the epoll set
  open_.fetch_sub(1, std::memory_order_relaxed);
  delete pending;
}

}  // namespace vireod
