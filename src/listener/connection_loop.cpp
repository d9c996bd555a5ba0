#include "listener/connection_loop.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/errno_text.h"
#include "listener/errors.h"
#include "net/proxy_protocol.h"

namespace vireod {
namespace {

using State = Connection::State;

// The most one socket read takes in.
constexpr size_t kReceiveChunk = 32768;
constexpr int kMaxEvents = 256;

// What follows the first line of a PROXY v2 signature ("\r\n\r\n\0...").
constexpr std::string_view kProxyV2Rest("\r\n\0", 3);

}  // namespace

ConnectionLoop::ConnectionLoop(const LoopContext& context,
                               const std::vector<ListeningSocket*>& listening)
    : context_(context),
      listening_(listening),
      scratch_(std::make_unique_for_overwrite<char[]>(kReceiveChunk)) {
  if (!poller_.Open()) throw std::runtime_error("Cannot create event loop: " + ErrnoText(errno));
  for (size_t i = 0; i < listening_.size(); ++i) {
    // EPOLLEXCLUSIVE: a new connection wakes one loop, not all of them.
    if (!poller_.Add(listening_[i]->socket.Get(), EPOLLIN | EPOLLEXCLUSIVE, EpollTag::Listening(i)))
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
  poller_.Wake();
}

void ConnectionLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void ConnectionLoop::Run() {
  epoll_event events[kMaxEvents];
  now_ = Connection::Clock::now();
  while (!(stopping_ && connections_ == 0)) {
    // From the batch's time: at most one batch's work late.
    const int n = poller_.Wait(events, kMaxEvents, NextDeadline(), now_);
    now_ = Connection::Clock::now();
    ++batch_;
    for (int i = 0; i < n; ++i) {
      const EpollTag tag = EpollTag::Of(events[i]);
      if (tag.IsWake()) {
        HandleWake();
      } else if (tag.IsListening()) {
        if (!stopping_) Accept(*listening_[tag.listening_index()]);
      } else {
        OnEvents(tag.item<Connection>(), events[i].events);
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
  poller_.ClearWake();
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
    } else {
      Replied(c, std::move(d.reply));
      Advance(c);
    }
  }
  if (stop && !stopping_) BeginStop();
}

void ConnectionLoop::BeginStop() {
  stopping_ = true;
  // Removing a socket the set watches cannot fail. Were it to, the loop
  // would wake for that socket in vain (it takes no connection once it
  // stops) until its last connection ends: the stop would still complete.
  for (ListeningSocket* listening : listening_)
    if (!poller_.Remove(listening->socket.Get())) continue;
  // Every connection that waits on its client ends now; one whose lookup
  // runs ends when the lookup is done.
  for (Connection* c = all_; c != nullptr;) {
    Connection* next = c->next;
    if (!c->LookingUp()) Finish(c, kConnectionClosed);
    c = next;
  }
}

void ConnectionLoop::Accept(const ListeningSocket& listening) {
  AcceptBatch(
      listening, reserve_, *context_.slots,
      [this](Accepted accepted) { Take(std::move(accepted)); },
      [this](const IpAddress& address) {
        context_.handler->Refused(Refusal::kServerFull, address, false);
      });
}

void ConnectionLoop::Take(Accepted accepted) {
  auto* c = new Connection(std::move(accepted.socket), accepted.client);
  c->next = all_;
  if (all_ != nullptr) all_->prev = c;
  all_ = c;
  ++connections_;
  // Watched at once: a client's line rarely comes with the handshake that
  // makes the connection acceptable, so a read right away would mostly find
  // nothing and cost a system call more. EPOLLOUT only once a reply has to
  // wait for room: a fresh socket is writable, and the event that says so
  // would be a wake-up for nothing.
  if (!poller_.Add(c->socket.Get(), EPOLLIN | EPOLLRDHUP | EPOLLET, EpollTag::Item(c)))
    return Drop(c);
  // The whole request, a PROXY header included, is timed from here.
  if (context_.limits.request_timeout.count() > 0)
    requests_.Add(c, now_ + context_.limits.request_timeout);
  if (context_.limits.proxy_protocol &&
      context_.limits.trusted_proxies.Contains(c->client.address)) {
    // The client's address comes with the header; until then, nothing is
    // counted or logged under the proxy's.
    c->state = State::kProxyHeader;
    Touch(c);
  } else {
    Admit(c);
  }
}

bool ConnectionLoop::Admit(Connection* c) {
  c->key = c->client.address.ToClientKey();
  c->limited = !context_.limits.trusted_proxies.Contains(c->client.address);
  const ClientKey& key = c->key;
  const auto now = now_;
  if (c->limited) {
    const ClientTable::Verdict verdict = context_.clients->AdmitConnection(key, now);
    if (verdict.admission == ClientTable::Admission::kTooManyConnections) {
      context_.handler->Refused(Refusal::kTooManyConnections, c->client.address, verdict.log);
      Drop(c);
      return false;
    }
  }
  context_.handler->Accepted();
  // A client with no query left is not reported unless one of its queries
  // is answered: refused queries leave no log entries of their own, while
  // connections that send none (a health check) cost no token.
  if (!c->limited || context_.clients->HasToken(key, now)) {
    c->state = State::kReading;
    context_.handler->Connected(c->client);
  } else {
    c->state = State::kQuietReading;
  }
  Touch(c);
  return true;
}

void ConnectionLoop::OnEvents(Connection* c, uint32_t events) {
  if (c->state == State::kEnded) return;
  const bool readable = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  const bool writable = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
  if ((c->Writing() && writable) || (!c->Writing() && readable)) Advance(c);
}

void ConnectionLoop::Advance(Connection* c) {
  for (;;) {
    bool moved = false;
    switch (c->state) {
      case State::kProxyHeader:
        moved = ReadProxyHeader(c);
        break;
      case State::kQuietReading:
      case State::kReading:
        moved = ReadRequest(c);
        break;
      case State::kWriting:
      case State::kQuietWriting:
        moved = Write(c);
        break;
      case State::kDraining:
        moved = NextBufferedLine(c);
        break;
      case State::kLookingUp:
      case State::kDrainingLookingUp:
      case State::kEnded:
        break;  // a lookup's end, or nothing, moves it on
    }
    if (!moved) return;
  }
}

ssize_t ConnectionLoop::Receive(Connection* c, int flags) {
  ssize_t n;
  do {
    n = recv(c->socket.Get(), scratch_.get(), kReceiveChunk, flags);
  } while (n < 0 && errno == EINTR);
  if (n > 0) c->buffer.Append(std::string_view(scratch_.get(), static_cast<size_t>(n)));
  // Less than asked for: the socket held no more then.
  if (n >= 0 && static_cast<size_t>(n) < kReceiveChunk) c->emptied_in = batch_;
  return n;
}

bool ConnectionLoop::WatchOutput(Connection* c) {
  if (c->watching_output) return true;
  if (!poller_.Modify(c->socket.Get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                      EpollTag::Item(c))) {
    Finish(c, SocketErrorText(errno));
    return false;
  }
  c->watching_output = true;
  return true;
}

bool ConnectionLoop::ReadProxyHeader(Connection* c) {
  for (;;) {
    const ssize_t n = Receive(c, 0);
    const int error = errno;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return false;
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
      return false;
    }
    if (!header.local)
      c->client = ClientInfo{header.source, header.source_port, c->client.server_port};
    c->buffer.Consume(length);
    // The request may have come with the header, and more of it may wait in
    // the socket without another edge to announce it: the reading goes on.
    return Admit(c);
  }
}

bool ConnectionLoop::ReadRequest(Connection* c) {
  for (;;) {
    std::string line;
    switch (c->buffer.Extract(&line)) {
      case RequestLineBuffer::Result::kLine:
        // Only trusted peers may say who the client is: a PROXY header from
        // anyone else (v1 is a line of its own; v2 starts with an empty
        // line and "\r\n\0") is refused, not looked up.
        if (context_.limits.proxy_protocol &&
            (line.starts_with("PROXY ") ||
             (line.empty() && c->buffer.Unread().starts_with(kProxyV2Rest)))) {
          Finish(c, kProxyHeaderUntrusted);
          return false;
        }
        requests_.Remove(c);
        StartQuery(c, std::move(line));
        return true;
      case RequestLineBuffer::Result::kTooLong:
        Finish(c, kMaxLineLengthExceeded);
        return false;
      case RequestLineBuffer::Result::kNeedMore:
        break;
    }
    const ssize_t n = Receive(c, 0);
    if (n > 0) {
      Touch(c);
    } else if (n == 0) {
      // Closed by the client before a whole line: what it sent is dropped.
      Finish(c, kConnectionClosed);
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else {
      Finish(c, SocketErrorText(errno));
      return false;
    }
  }
}

void ConnectionLoop::StartQuery(Connection* c, std::string line) {
  const bool replied = c->state == State::kDraining;
  const ClientTable::Verdict verdict =
      c->limited ? context_.clients->TakeToken(c->key, now_) : ClientTable::Verdict{};
  if (verdict.admission == ClientTable::Admission::kRateLimited) {
    // Over the limit: never looked up, nor logged as requested.
    context_.handler->Refused(Refusal::kRateLimited, c->client.address, verdict.log);
    if (replied) return Finish(c, kConnectionClosed);
    c->state = c->state == State::kQuietReading ? State::kQuietWriting : State::kWriting;
    c->reply = context_.rate_limited_reply;
    c->sent = 0;
    Touch(c);
    return;
  }
  if (c->state == State::kQuietReading) {
    // Its query is answered after all: the connection is reported now.
    c->state = State::kReading;
    context_.handler->Connected(c->client);
  }
  Reply reply;
  try {
    reply = context_.handler->Answer(line);
  } catch (const std::exception& error) {
    return Finish(c, error.what());
  }
  if (!reply.later) return Replied(c, std::move(reply.text));
  c->state = replied ? State::kDrainingLookingUp : State::kLookingUp;
  Untime(c);
  context_.lookups->Submit([this, c, later = std::move(reply.later)] {
    LookupDone done{c, {}, std::nullopt};
    try {
      done.reply = later();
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
    if (first) poller_.Wake();
  });
}

void ConnectionLoop::Replied(Connection* c, ReplyText reply) {
  if (c->Replied()) {
    // A line after the answered one: its reply can no longer go out. An
    // empty one (there is nothing to send anyway) lets the next line come.
    if (reply.empty()) {
      c->state = State::kDraining;
    } else {
      Finish(c, kConnectionClosed);
    }
    return;
  }
  c->state = State::kWriting;
  c->reply = std::move(reply);
  c->sent = 0;
  Touch(c);
}

bool ConnectionLoop::Write(Connection* c) {
  const std::string_view reply = c->reply.view();
  while (c->sent < reply.size()) {
    // MSG_MORE: the FIN follows at once (the close, or the shutdown), so the
    // reply's last segment and the FIN can leave as one packet.
    const ssize_t n = send(c->socket.Get(), reply.data() + c->sent, reply.size() - c->sent,
                           MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      c->sent += static_cast<size_t>(n);
      Touch(c);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WatchOutput(c);  // EPOLLOUT resumes it (or, if that cannot be, it has ended)
      return false;
    } else if (errno != EINTR) {
      Finish(c, SocketErrorText(errno));
      return false;
    }
  }
  Untime(c);
  // Bytes the client sent after its line are taken in first: unread data
  // would turn the close into a reset that could destroy the reply in
  // flight. A read of this same batch that found the socket empty has done
  // that already, a moment ago.
  if (c->emptied_in != batch_) Receive(c, MSG_DONTWAIT);
  if (c->buffer.size() == 0) {
    // Nothing came after the line: the usual end.
    Close(c);
    return false;
  }
  c->reply = ReplyText();
  // More came: the reply is complete, so the client gets its end of stream
  // now, while the lines after the first are looked up.
  shutdown(c->socket.Get(), SHUT_RDWR);
  if (c->state == State::kQuietWriting) {
    Finish(c, kConnectionClosed);  // an unreported client: nothing more for it
    return false;
  }
  c->state = State::kDraining;
  return true;
}

bool ConnectionLoop::NextBufferedLine(Connection* c) {
  std::string line;
  switch (c->buffer.Extract(&line)) {
    case RequestLineBuffer::Result::kLine:
      StartQuery(c, std::move(line));
      return true;
    case RequestLineBuffer::Result::kTooLong:
      Finish(c, kMaxLineLengthExceeded);
      return false;
    case RequestLineBuffer::Result::kNeedMore:
      Finish(c, kConnectionClosed);
      return false;
  }
  return false;
}

void ConnectionLoop::Finish(Connection* c, std::string_view reason) {
  if (c->state == State::kProxyHeader) {
    // Ended before its header said who the client is (a time limit, a
    // stop): reported under the proxy's own address, which is all we know.
    context_.handler->Accepted();
    context_.handler->Connected(c->client);
    context_.handler->Ended(c->client, reason);
  } else if (c->Reported()) {
    context_.handler->Ended(c->client, reason);
  }
  if (!c->Replied()) shutdown(c->socket.Get(), SHUT_RDWR);
  if (c->Counted() && c->limited) context_.clients->Release(c->key, now_);
  Unlink(c);
}

void ConnectionLoop::Close(Connection* c) {
  const bool reported = c->Reported();
  if (c->Counted() && c->limited) context_.clients->Release(c->key, now_);
  // The close first: the client has its end of stream before the entry
  // that reports it is written, as with a shutdown before.
  Unlink(c);
  if (reported) context_.handler->Ended(c->client, kConnectionClosed);
}

void ConnectionLoop::Drop(Connection* c) { Unlink(c); }

void ConnectionLoop::Unlink(Connection* c) {
  Untime(c);
  requests_.Remove(c);
  c->socket.Reset();  // also leaves the epoll set
  context_.slots->Release();
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (all_ == c) all_ = c->next;
  --connections_;
  c->state = State::kEnded;
  ended_.push_back(c);
}

void ConnectionLoop::Touch(Connection* c) {
  if (context_.limits.timeout.count() == 0) return;
  const auto due = now_ + context_.limits.timeout;
  // The clock is read once a batch: progress within the batch that set the
  // deadline leaves it as it is, and the list's links (in other
  // connections) untouched.
  if (c->idle.linked && c->idle.due == due) return;
  idle_.Add(c, due);
}

void ConnectionLoop::Untime(Connection* c) { idle_.Remove(c); }

std::optional<Connection::Clock::time_point> ConnectionLoop::NextDeadline() const {
  std::optional<Connection::Clock::time_point> due;
  if (const Connection* c = idle_.Front()) due = c->idle.due;
  if (const Connection* c = requests_.Front())
    if (!due || c->request.due < *due) due = c->request.due;
  return due;
}

void ConnectionLoop::ExpireTimeouts() {
  const auto now = now_;
  while (Connection* c = idle_.Expired(now))
    Finish(c, c->Writing() ? kWriteTimedOut : kReadTimedOut);
  // A request line that takes too long in all, however steadily it comes.
  while (Connection* c = requests_.Expired(now)) Finish(c, kReadTimedOut);
}

}  // namespace vireod
