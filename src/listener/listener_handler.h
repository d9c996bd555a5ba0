// ListenerHandler: what the WHOIS listener asks of its owner. The listener
// knows nothing of lookups, logs or settings; it calls these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/binding.h"
#include "common/ip_address.h"
#include "net/client_info.h"
#include "net/refusal.h"

namespace vireod {

// A reply's bytes: its own, or shared with whoever keeps them (a memo of
// replies), which are then sent without a copy.
class ReplyText {
 public:
  // Implicit: a handler answers with a string, or with one it keeps.
  ReplyText() = default;
  ReplyText(std::string own) : own_(std::move(own)) {}
  ReplyText(const char* own) : own_(own) {}
  ReplyText(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

  std::string_view view() const { return shared_ ? std::string_view(*shared_) : own_; }
  bool empty() const { return view().empty(); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
};

// What a handler keeps of one query until the listener is done with it (for
// an access log): the handler's own, which the listener only carries and
// gives back with Done.
class QueryNote {
 public:
  virtual ~QueryNote() = default;
};

// A handler's answer to a request line.
struct Reply {
  ReplyText text;                    // the reply, when `later` is empty
  std::function<ReplyText()> later;  // makes the reply on a lookup thread
  // Given back by Done once the query's exchange is over; null: no Done.
  // It lives until then, so `later` may fill it in: Done is never called
  // while `later` runs, and sees what it wrote.
  std::unique_ptr<QueryNote> note;
};

class ListenerHandler {
 public:
  virtual ~ListenerHandler() = default;

  // On the activating thread: before each entry is bound, and once after
  // all are bound (before any socket listens).
  virtual void BeforeBind(const Binding& binding) = 0;
  virtual void AfterBind() = 0;

  // The rest on the listener's threads, several at once.
  // A connection was admitted: counted under its client's address.
  virtual void Accepted() = 0;
  // A connection is reported: at its start, before its request is read; or,
  // when its client had no query left then, once a query of it is about to
  // be answered (a connection whose queries are all refused is never
  // reported, nor is its end).
  virtual void Connected(const ClientInfo& client) = 0;
  // Answers one request line (without its LF and one CR before it), on an
  // event loop: the reply, sent unchanged, when it can be made without
  // blocking; otherwise the work that makes it, which runs on a lookup
  // thread (it may block, on the database or a changed file, and may throw:
  // the connection then ends with the error's text). May throw too.
  virtual Reply Answer(std::string_view line) = 0;
  // A query over the rate limit, never given to Answer: answered RATE LIMIT
  // EXCEEDED, or dropped after the first reply. `line` as Answer would get
  // it; `first_in_a_minute`: the first such refusal for the client's
  // address in a minute. Returns the query's note, as Answer's, or null.
  virtual std::unique_ptr<QueryNote> RateLimited(const ClientInfo& client, std::string_view line,
                                                 bool first_in_a_minute) = 0;
  // The exchange of a query with a note is over: its reply sent whole
  // (`sent` is its size), in part (the connection ended first: the bytes
  // that went), or not at all (0: a line after the first, whose reply can
  // no longer go out, or a connection that ended before its reply).
  // Before the connection's Ended.
  virtual void Done(const ClientInfo& client, std::unique_ptr<QueryNote> note, size_t sent) = 0;
  // A request refused unread, with no query in it: a line over the length
  // limit, a PROXY header from a peer that may not send one, a trusted
  // proxy's malformed or missing one (`client` is then the proxy).
  // `reason` is what Ended gets, when the connection is reported.
  virtual void Rejected(const ClientInfo& client, std::string_view reason) = 0;
  // A reported connection ends, with the text of what ended it ("Connection
  // Closed Gracefully." for a normal end). The last call for a connection.
  virtual void Ended(const ClientInfo& client, std::string_view reason) = 0;
  // A connection of `client` was closed at once (kTooManyConnections,
  // kServerFull; never kRateLimited, which is RateLimited's).
  // `first_in_a_minute`: the first refusal of this kind for the address in
  // a minute (kServerFull: always false).
  virtual void Refused(Refusal refusal, const ClientInfo& client, bool first_in_a_minute) = 0;
};

}  // namespace vireod
