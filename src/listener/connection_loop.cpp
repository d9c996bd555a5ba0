#include "listener/connection_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/errno_text.h"
#include "listener/errors.h"
#include "net/proxy_protocol.h"

namespace vireod {
namespace {

// The most one socket read takes in.
constexpr size_t kReceiveChunk = 32768;
// Connections accepted in one go before the loop turns to its other work.
constexpr int kAcceptBatch = 64;
constexpr int kMaxEvents = 256;

// epoll data: a Connection*, or one of these tags (pointers are aligned, so
// their low bits are zero).
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kListeningTag = 2;  // | index << 3

// What follows the first line of a PROXY v2 signature ("\r\n\r\n\0...").
constexpr std::string_view kProxyV2Rest("\r\n\0", 3);

UniqueFd OpenSpare() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

ConnectionLoop::ConnectionLoop(const LoopContext& context,
                               const std::vector<ListeningSocket*>& listening)
    : context_(context),
      listening_(listening),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      spare_(OpenSpare()),
      scratch_(std::make_unique_for_overwrite<char[]>(kReceiveChunk)) {
  if (!epoll_ || !wake_) throw std::runtime_error("Cannot create event loop: " + ErrnoText(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event);
  for (size_t i = 0; i < listening_.size(); ++i) {
    // EPOLLEXCLUSIVE: a new connection wakes one loop, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = kListeningTag | (i << 3);
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listening_[i]->socket.Get(), &event) != 0)
      throw std::runtime_error("Cannot watch a listening socket: " + ErrnoText(errno));
  }
}

ConnectionLoop::~ConnectionLoop() {
  Stop();
  Join();
  while (all_ != nullptr) {  // only when the thread never ran
    Connection* c = all_;
    all_ = c->next;
    delete c;
  }
  for (Connection* c : ended_) delete c;
}

void ConnectionLoop::Start() { thread_ = std::thread(&ConnectionLoop::Run, this); }

void ConnectionLoop::Stop() {
  {
    MutexLock lock(mutex_);
    stop_requested_ = true;
  }
  Wake();
}

void ConnectionLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void ConnectionLoop::Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the loop; nothing else can go wrong here.
  [[maybe_unused]] const ssize_t n = write(wake_.Get(), &one, sizeof one);
}

void ConnectionLoop::Run() {
  epoll_event events[kMaxEvents];
  while (!(stopping_ && connections_ == 0)) {
    const int n = epoll_wait(epoll_.Get(), events, kMaxEvents, NextTimeoutMs());
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == kWakeTag) {
        HandleWake();
      } else if ((data & 7) == kListeningTag) {
        if (!stopping_) Accept(*listening_[data >> 3]);
      } else {
        OnEvents(reinterpret_cast<Connection*>(data), events[i].events);
      }
    }
    ExpireTimeouts();
    // Only now: a later event of the same batch may name a connection that
    // an earlier one ended.
    for (Connection* c : ended_) delete c;
    ended_.clear();
  }
}

void ConnectionLoop::HandleWake() {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = read(wake_.Get(), &count, sizeof count);
  std::vector<LookupDone> done;
  bool stop;
  {
    MutexLock lock(mutex_);
    done.swap(done_);
    stop = stop_requested_;
  }
  for (LookupDone& d : done) {
    Connection* c = d.connection;
    if (d.error) {
      Finish(c, *d.error);
    } else if (stopping_) {
      Finish(c, kConnectionClosed);  // the stop ended the exchange meanwhile
    } else if (c->closed) {
      // A further line after the answered one: its reply can no longer go out.
      if (!d.reply.empty()) {
        Finish(c, kConnectionClosed);
      } else {
        NextBufferedLine(c);
      }
    } else {
      Answered(c, std::move(d.reply));
    }
  }
  if (stop && !stopping_) BeginStop();
}

void ConnectionLoop::BeginStop() {
  stopping_ = true;
  for (ListeningSocket* listening : listening_)
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listening->socket.Get(), nullptr);
  // Every connection that waits on its client ends now; one whose lookup
  // runs ends when the lookup is done.
  for (Connection* c = all_; c != nullptr;) {
    Connection* next = c->next;
    if (c->state != Connection::State::kLookingUp) Finish(c, kConnectionClosed);
    c = next;
  }
}

void ConnectionLoop::Accept(const ListeningSocket& listening) {
  const int listening_fd = listening.socket.Get();
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listening_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        AcceptOverLimit(listening_fd);
        continue;
      }
      return;  // EAGAIN: none left; anything else: try again at the next wake-up
    }
    UniqueFd socket(fd);
    uint16_t port = 0;
    const std::optional<IpAddress> address =
        IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), length, &port);
    if (!address) continue;
    if (context_.open_connections->fetch_add(1) >= context_.max_connections) {
      context_.open_connections->fetch_sub(1);
      context_.handler->Refused(Refusal::kServerFull, *address, false);
      continue;  // closed at once: no bytes sent
    }

    auto* c = new Connection(std::move(socket), ClientInfo{*address, port, listening.binding.port});
    c->next = all_;
    if (all_ != nullptr) all_->prev = c;
    all_ = c;
    ++connections_;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = c;
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      c->quiet = true;
      Finish(c, kConnectionClosed);
      continue;
    }
    if (context_.proxy_protocol && context_.trusted_proxies.Contains(*address)) {
      // The client's address comes with the header; until then, nothing is
      // counted or logged under the proxy's.
      c->state = Connection::State::kProxyHeader;
      Touch(c);
    } else {
      Admit(c);
    }
  }
}

void ConnectionLoop::AcceptOverLimit(int listening_fd) {
  // Out of descriptors: give the spare one up to take the pending
  // connection, close it, and take the spare back.
  spare_.Reset();
  const int fd = accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  spare_ = OpenSpare();
  if (fd >= 0) context_.handler->Refused(Refusal::kServerFull, IpAddress(), false);
}

bool ConnectionLoop::Admit(Connection* c) {
  c->state = Connection::State::kReading;
  const ClientTable::Verdict verdict =
      context_.clients->Admit(c->client.address.ToClientKey(), Connection::Clock::now());
  switch (verdict.admission) {
    case ClientTable::Admission::kTooManyConnections:
      context_.handler->Refused(Refusal::kTooManyConnections, c->client.address, verdict.log);
      c->quiet = true;
      Finish(c, kConnectionClosed);
      return false;
    case ClientTable::Admission::kRateLimited:
      c->counted = true;
      c->quiet = true;
      context_.handler->Refused(Refusal::kRateLimited, c->client.address, verdict.log);
      break;
    case ClientTable::Admission::kAdmitted:
      c->counted = true;
      c->logged = true;
      context_.handler->Connected(c->client);
      break;
  }
  Touch(c);
  return true;
}

void ConnectionLoop::OnEvents(Connection* c, uint32_t events) {
  if (c->ended) return;
  switch (c->state) {
    case Connection::State::kProxyHeader:
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ReadProxyHeader(c);
      break;
    case Connection::State::kReading:
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ReadRequest(c);
      break;
    case Connection::State::kWriting:
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) Write(c);
      break;
    case Connection::State::kLookingUp:
      break;  // the lookup's end moves it on
  }
}

ssize_t ConnectionLoop::Receive(Connection* c, int flags) {
  ssize_t n;
  do {
    n = recv(c->socket.Get(), scratch_.get(), kReceiveChunk, flags);
  } while (n < 0 && errno == EINTR);
  if (n > 0) c->buffer.Append(std::string_view(scratch_.get(), static_cast<size_t>(n)));
  return n;
}

void ConnectionLoop::ReadProxyHeader(Connection* c) {
  for (;;) {
    const ssize_t n = Receive(c, 0);
    const int error = errno;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return;
    const std::string_view data = c->buffer.Unread();
    ProxyHeader header;
    size_t length = 0;
    const ProxyParseResult result =
        n > 0 ? ParseProxyHeader(data, &header, &length) : ProxyParseResult::kMalformed;
    if (result == ProxyParseResult::kNeedMore) {
      Touch(c);
      continue;
    }
    if (result == ProxyParseResult::kMalformed) {
      // Finish reports it under the proxy's own address.
      if (n < 0) {
        Finish(c, SocketErrorText(error));
      } else if (n == 0) {
        Finish(c, kConnectionClosed);
      } else {
        Finish(c, data[0] == 'P' || data[0] == '\r' ? kProxyHeaderMalformed : kProxyHeaderMissing);
      }
      return;
    }
    if (!header.local)
      c->client = ClientInfo{header.source, header.source_port, c->client.server_port};
    c->buffer.Consume(length);
    // The request may have come with the header, and more of it may wait in
    // the socket without another edge to announce it.
    if (Admit(c)) ReadRequest(c);
    return;
  }
}

void ConnectionLoop::ReadRequest(Connection* c) {
  for (;;) {
    std::string line;
    switch (c->buffer.Extract(&line)) {
      case RequestLineBuffer::Result::kLine:
        // Only trusted peers may say who the client is: a PROXY header from
        // anyone else (v1 is a line of its own; v2 starts with an empty
        // line and "\r\n\0") is refused, not looked up.
        if (context_.proxy_protocol &&
            (line.starts_with("PROXY ") ||
             (line.empty() && c->buffer.Unread().starts_with(kProxyV2Rest)))) {
          Finish(c, kProxyHeaderUntrusted);
          return;
        }
        Answer(c, std::move(line));
        return;
      case RequestLineBuffer::Result::kTooLong:
        Finish(c, kMaxLineLengthExceeded);
        return;
      case RequestLineBuffer::Result::kNeedMore:
        break;
    }
    const ssize_t n = Receive(c, 0);
    if (n > 0) {
      Touch(c);
    } else if (n == 0) {
      // Closed by the client before a whole line: what it sent is dropped.
      Finish(c, kConnectionClosed);
      return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      Finish(c, SocketErrorText(errno));
      return;
    }
  }
}

void ConnectionLoop::Answer(Connection* c, std::string line) {
  if (c->quiet) {
    Answered(c, std::string(kRateLimitExceeded));
    return;
  }
  std::string pending;
  try {
    if (std::optional<std::string> reply = context_.handler->TryLookup(line, &pending)) {
      if (c->closed) {
        if (!reply->empty()) return Finish(c, kConnectionClosed);
        return NextBufferedLine(c);
      }
      return Answered(c, std::move(*reply));
    }
  } catch (const std::exception& error) {
    return Finish(c, error.what());
  }
  c->state = Connection::State::kLookingUp;
  Untime(c);
  context_.lookups->Submit([this, c, pending = std::move(pending)] {
    LookupDone done{c, {}, std::nullopt};
    try {
      done.reply = context_.handler->Lookup(pending);
    } catch (const std::exception& error) {
      done.error = error.what();
    } catch (...) {
      done.error = "Unknown error";
    }
    bool first;
    {
      MutexLock lock(mutex_);
      first = done_.empty();
      done_.push_back(std::move(done));
    }
    // The loop has not yet taken the ones before: one wake-up does for all.
    if (first) Wake();
  });
}

void ConnectionLoop::Answered(Connection* c, std::string reply) {
  c->state = Connection::State::kWriting;
  c->reply = std::move(reply);
  c->sent = 0;
  Touch(c);
  Write(c);
}

void ConnectionLoop::Write(Connection* c) {
  while (c->sent < c->reply.size()) {
    // MSG_MORE: the shutdown follows at once, so the reply's last segment
    // and the FIN can leave as one packet.
    const ssize_t n = send(c->socket.Get(), c->reply.data() + c->sent, c->reply.size() - c->sent,
                           MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      c->sent += static_cast<size_t>(n);
      Touch(c);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;  // EPOLLOUT resumes it
    } else if (errno != EINTR) {
      Finish(c, SocketErrorText(errno));
      return;
    }
  }
  CloseExchange(c);
}

void ConnectionLoop::CloseExchange(Connection* c) {
  Untime(c);
  c->reply.clear();
  c->reply.shrink_to_fit();
  // Bytes the client sent after its line are taken in first: unread data
  // would turn the close into a reset that could destroy the reply in flight.
  Receive(c, MSG_DONTWAIT);
  shutdown(c->socket.Get(), SHUT_RDWR);
  c->closed = true;
  NextBufferedLine(c);
}

void ConnectionLoop::NextBufferedLine(Connection* c) {
  std::string line;
  switch (c->buffer.Extract(&line)) {
    case RequestLineBuffer::Result::kLine:
      // Looked up like the first, though its reply can no longer be sent.
      if (c->quiet) return Finish(c, kConnectionClosed);
      return Answer(c, std::move(line));
    case RequestLineBuffer::Result::kTooLong:
      return Finish(c, kMaxLineLengthExceeded);
    case RequestLineBuffer::Result::kNeedMore:
      return Finish(c, kConnectionClosed);
  }
}

void ConnectionLoop::Finish(Connection* c, std::string_view reason) {
  Untime(c);
  if (c->state == Connection::State::kProxyHeader && !c->logged) {
    // Ended before its header said who the client is (a time limit, a
    // stop): reported under the proxy's own address, which is all we know.
    c->logged = true;
    context_.handler->Connected(c->client);
  }
  if (c->logged) context_.handler->Ended(c->client, reason);
  if (!c->closed) shutdown(c->socket.Get(), SHUT_RDWR);
  c->socket.Reset();  // also leaves the epoll set
  if (c->counted)
    context_.clients->Release(c->client.address.ToClientKey(), Connection::Clock::now());
  context_.open_connections->fetch_sub(1);
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (all_ == c) all_ = c->next;
  --connections_;
  c->ended = true;
  ended_.push_back(c);
}

void ConnectionLoop::Touch(Connection* c) {
  if (context_.timeout.count() == 0) return;
  Untime(c);
  c->progress = Connection::Clock::now();
  c->timed = true;
  c->timed_prev = timed_tail_;
  c->timed_next = nullptr;
  if (timed_tail_ != nullptr) timed_tail_->timed_next = c;
  timed_tail_ = c;
  if (timed_head_ == nullptr) timed_head_ = c;
}

void ConnectionLoop::Untime(Connection* c) {
  if (!c->timed) return;
  if (c->timed_prev != nullptr) c->timed_prev->timed_next = c->timed_next;
  if (c->timed_next != nullptr) c->timed_next->timed_prev = c->timed_prev;
  if (timed_head_ == c) timed_head_ = c->timed_next;
  if (timed_tail_ == c) timed_tail_ = c->timed_prev;
  c->timed = false;
  c->timed_prev = c->timed_next = nullptr;
}

int ConnectionLoop::NextTimeoutMs() const {
  if (timed_head_ == nullptr) return -1;
  const auto due = timed_head_->progress + context_.timeout;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(due - Connection::Clock::now());
  // Rounded up, so the loop never wakes just before the limit and spins.
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void ConnectionLoop::ExpireTimeouts() {
  const auto now = Connection::Clock::now();
  while (timed_head_ != nullptr && now - timed_head_->progress >= context_.timeout) {
    Connection* c = timed_head_;
    Finish(c, c->state == Connection::State::kWriting ? kWriteTimedOut : kReadTimedOut);
  }
}

}  // namespace vireod
