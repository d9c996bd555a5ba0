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
  while (!(stopping_ && connections_.empty())) {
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
      End(c, *d.error);
    } else if (stopping_) {
      End(c, kConnectionClosed);  // the stop ended the exchange meanwhile
    } else {
      SetReply(c, std::move(d.reply));
      Advance(c);
    }
  }
  if (stop && !stopping_) BeginStop();
}

void ConnectionLoop::BeginStop() {
  stopping_ = true;
  for (ListeningSocket* listening : listening_) {
    if (poller_.Remove(listening->socket.Get())) continue;
    // EPOLL_CTL_DEL fails only for a descriptor the set does not watch.
    // Were it to fail here, the loop would wake for this socket in vain (it
    // takes no connection once it stops) until its last connection ends:
    // the stop still completes, and there is nothing to undo.
  }
  // Every connection that waits on its client ends now; one whose lookup
  // runs ends when the lookup is done.
  for (Connection* c = connections_.Front(); c != nullptr;) {
    Connection* next = connections_.Next(c);
    if (!c->LookingUp()) End(c, kConnectionClosed);
    c = next;
  }
}

void ConnectionLoop::Accept(const ListeningSocket& listening) {
  AcceptBatch(
      listening, reserve_, *context_.slots,
      [this](Accepted&& accepted) { Take(std::move(accepted)); },
      [this](const ClientInfo& client) {
        context_.handler->Refused(Refusal::kServerFull, client, false);
      });
}

void ConnectionLoop::Take(Accepted&& accepted) {
  Connection* c =
      connections_.Add(std::make_unique<Connection>(std::move(accepted.socket), accepted.client));
  // Watched at once: a client's line rarely comes with the handshake that
  // makes the connection acceptable, so a read right away would mostly find
  // nothing and cost a system call more. EPOLLOUT only once a reply has to
  // wait for room: a fresh socket is writable, and the event that says so
  // would be a wake-up for nothing.
  if (!poller_.Add(c->socket.Get(), EPOLLIN | EPOLLRDHUP | EPOLLET, EpollTag::Item(c)))
    return End(c, SocketErrorText(errno));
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
      context_.handler->Refused(Refusal::kTooManyConnections, c->client, verdict.log);
      End(c, {});  // kAccepted: closed without a word
      return false;
    }
    c->counted = true;
  }
  context_.handler->Accepted();
  c->state = State::kReading;
  // A client with no query left is not reported unless one of its queries
  // is answered: refused queries leave no log entries of their own, while
  // connections that send none (a health check) cost no token.
  if (!c->limited || context_.clients->HasToken(key, now)) Report(c);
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
      case State::kReading:
      case State::kDraining:
        moved = ReadLine(c);
        break;
      case State::kWriting:
        moved = Write(c);
        break;
      case State::kLookingUp:
      case State::kDrainingLookingUp:
      case State::kAccepted:
      case State::kComplete:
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
    End(c, SocketErrorText(errno));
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
      // End reports it under the proxy's own address.
      if (n < 0) {
        End(c, SocketErrorText(error));
      } else if (n == 0) {
        End(c, kConnectionClosed);
      } else {
        Reject(c, data[0] == 'P' || data[0] == '\r' ? kProxyHeaderMalformed : kProxyHeaderMissing);
      }
      return false;
    }
    if (!header.local)
      c->client = ClientInfo{header.source, header.source_port, c->client.server_port};
    c->buffer.Consume(length);
    // The client is known: admitted as if it had just connected.
    c->state = State::kAccepted;
    // The request may have come with the header, and more of it may wait in
    // the socket without another edge to announce it: the reading goes on.
    return Admit(c);
  }
}

bool ConnectionLoop::ReadLine(Connection* c) {
  for (;;) {
    std::string line;
    switch (c->buffer.Extract(&line)) {
      case RequestLineBuffer::Result::kLine:
        // Only trusted peers may say who the client is: a PROXY header from
        // anyone else (v1 is a line of its own; v2 starts with an empty
        // line and "\r\n\0") is refused, not looked up.
        if (c->Reading() && context_.limits.proxy_protocol &&
            (line.starts_with("PROXY ") ||
             (line.empty() && c->buffer.Unread().starts_with(kProxyV2Rest)))) {
          Reject(c, kProxyHeaderUntrusted);
          return false;
        }
        requests_.Remove(c);
        StartQuery(c, std::move(line));
        return true;
      case RequestLineBuffer::Result::kTooLong:
        Reject(c, kMaxLineLengthExceeded);
        return false;
      case RequestLineBuffer::Result::kNeedMore:
        break;
    }
    if (c->state == State::kDraining) {
      End(c, kConnectionClosed);  // every line that came with the first is answered
      return false;
    }
    const ssize_t n = Receive(c, 0);
    if (n > 0) {
      Touch(c);
    } else if (n == 0) {
      // Closed by the client before a whole line: what it sent is dropped.
      End(c, kConnectionClosed);
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else {
      End(c, SocketErrorText(errno));
      return false;
    }
  }
}

void ConnectionLoop::StartQuery(Connection* c, std::string line) {
  const bool after_reply = c->ReplySent();
  const ClientTable::Verdict verdict =
      c->limited ? context_.clients->TakeToken(c->key, now_) : ClientTable::Verdict{};
  if (verdict.admission == ClientTable::Admission::kRateLimited) {
    // Over the limit: never looked up, nor logged as requested (nor is the
    // connection reported for it).
    c->note = context_.handler->RateLimited(c->client, line, verdict.log);
    if (after_reply) return End(c, kConnectionClosed);
    c->state = State::kWriting;
    c->reply = context_.rate_limited_reply;
    c->sent = 0;
    Touch(c);
    return;
  }
  // Its query is answered after all: the connection is reported now.
  if (!c->reported) Report(c);
  Reply reply;
  try {
    reply = context_.handler->Answer(line);
  } catch (const std::exception& error) {
    return End(c, error.what());
  }
  c->note = std::move(reply.note);
  if (!reply.later) return SetReply(c, std::move(reply.text));
  c->state = after_reply ? State::kDrainingLookingUp : State::kLookingUp;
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

void ConnectionLoop::SetReply(Connection* c, ReplyText reply) {
  if (c->ReplySent()) {
    FinishQuery(c, 0);
    // A line after the answered one: its reply can no longer go out. An
    // empty one (there is nothing to send anyway) lets the next line come.
    if (reply.empty()) {
      c->state = State::kDraining;
    } else {
      End(c, kConnectionClosed);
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
      End(c, SocketErrorText(errno));
      return false;
    }
  }
  FinishQuery(c, c->sent);
  Untime(c);
  // Bytes the client sent after its line are taken in first: unread data
  // would turn the close into a reset that could destroy the reply in
  // flight. A read of this same batch that found the socket empty has done
  // that already, a moment ago.
  if (c->emptied_in != batch_) Receive(c, MSG_DONTWAIT);
  if (c->buffer.size() == 0) {
    // Nothing came after the line: the usual end.
    c->state = State::kComplete;
    End(c, kConnectionClosed);
    return false;
  }
  c->reply = ReplyText();
  // More came: the reply is complete, so the client gets its end of stream
  // now, while the lines after the first are looked up.
  shutdown(c->socket.Get(), SHUT_RDWR);
  c->state = State::kDraining;
  if (!c->reported) {
    End(c, kConnectionClosed);  // an unreported client: nothing more for it
    return false;
  }
  return true;
}

void ConnectionLoop::Report(Connection* c) {
  c->reported = true;
  context_.handler->Connected(c->client);
}

void ConnectionLoop::FinishQuery(Connection* c, size_t sent) {
  if (c->note) context_.handler->Done(c->client, std::move(c->note), sent);
}

void ConnectionLoop::Reject(Connection* c, std::string_view reason) {
  context_.handler->Rejected(c->client, reason);
  End(c, reason);
}

void ConnectionLoop::End(Connection* c, std::string_view reason) {
  if (c->state == State::kProxyHeader) {
    // Ended before its header said who the client is (a time limit, a
    // stop): reported under the proxy's own address, which is all we know.
    context_.handler->Accepted();
    Report(c);
  }
  // A query under way ends with its connection: the bytes of its reply
  // that went (its reply is written only in kWriting).
  FinishQuery(c, c->Writing() ? c->sent : 0);
  // A complete exchange is closed before its end is reported: the client
  // has its end of stream before the entry is written, as it has when the
  // socket was shut down after the reply. Any other end is reported first.
  const bool complete = c->state == State::kComplete;
  if (c->reported && !complete) context_.handler->Ended(c->client, reason);
  // Shut down unless the reply's end did that already (a complete exchange
  // is closed at once) or the connection never got a word.
  if (c->state != State::kAccepted && !c->ReplySent()) shutdown(c->socket.Get(), SHUT_RDWR);
  if (c->counted) context_.clients->Release(c->key, now_);
  Untime(c);
  requests_.Remove(c);
  c->socket.Reset();  // also leaves the epoll set
  context_.slots->Release();
  c->state = State::kEnded;
  ended_.push_back(connections_.Take(c));
  if (c->reported && complete) context_.handler->Ended(c->client, reason);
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
  while (Connection* c = idle_.Expired(now)) End(c, c->Writing() ? kWriteTimedOut : kReadTimedOut);
  // A request line that takes too long in all, however steadily it comes.
  while (Connection* c = requests_.Expired(now)) End(c, kReadTimedOut);
}

}  // namespace vireod
