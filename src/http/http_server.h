// HttpServer: libmicrohttpd behind vireod's own front door, for RDAP and
// the metrics. An Acceptor takes the connections (MaxConnections, the
// descriptor reserve, the per-address cap, a trusted proxy's PROXY header)
// and hands them to one libmicrohttpd daemon, whose threads (on poll)
// parse HTTP and call the handler. libmicrohttpd only limits how long a
// connection makes no progress; this adds a limit on the whole request: a
// request (its line, headers and body) that is not in within the request
// timeout of the connection's start (or of the previous response, on a
// kept-alive connection) ends the connection, however steadily it comes.
//
// Thread safety: Start and Stop on one thread; the handler is called on
// libmicrohttpd's threads, several at once.
#pragma once

#include <microhttpd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/binding.h"
#include "common/ip_address.h"
#include "common/mutex.h"
#include "common/owning_list.h"
#include "http/tls_policy.h"
#include "net/acceptor.h"
#include "net/client_table.h"
#include "net/connection_limits.h"
#include "net/refusal.h"

namespace vireod {

// One connection's client, from when libmicrohttpd starts serving it until
// it closes. Read-only for the handler.
struct HttpPeer {
  IpAddress address;         // the client: a PROXY header's source when there was one
  std::string address_text;  // `address` as text, made once
  uint16_t port = 0;
  // The address and port the client connected to, as a Host header would
  // name them: "192.0.2.1:8080", "[2001:db8::1]:8080".
  std::string local;

  // The server's own (its peers_mutex_ guards the link).
  int fd = -1;
  // By when the request is in; the clock's epoch (a time_point{}): no limit.
  std::atomic<std::chrono::steady_clock::time_point> request_due{};
  ListLink<HttpPeer> link;  // in the server's peers_, which owns it
  // HTTPS: what the handshake showed, on the connection's own thread only.
  const TlsPolicy* tls = nullptr;
  bool tls_hello = false;                       // a ClientHello came
  bool tls_finished = false;                    // so did the client's Finished
  TlsFailure tls_failure = TlsFailure::kOther;  // what the ClientHello says a failure was for
};

// What the server asks of its owner, on libmicrohttpd's threads.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // libmicrohttpd's access handler for a request of `peer`; `*state` is
  // null at the first call, when the request line and headers are in. A
  // response queued then goes out once libmicrohttpd has read any body
  // the headers announce (GET and HEAD included), within the request
  // timeout; the request is complete at the first later call that brings
  // no upload data.
  virtual MHD_Result Access(const HttpPeer& peer, MHD_Connection* connection, const char* url,
                            const char* method, const char* upload_data, size_t* upload_size,
                            void** state) = 0;
  // The request has ended, answered or not; `*state` as Access left it.
  // `sent_whole`: its response went out whole (libmicrohttpd reports no
  // failure).
  virtual void Completed(void** state, bool sent_whole) = 0;
  // libmicrohttpd serves a new connection.
  virtual void Accepted() = 0;
  // A connection of `client` was closed at once (kTooManyConnections,
  // kServerFull).
  virtual void Refused(Refusal refusal, const ClientInfo& client, bool first_in_a_minute) = 0;
};

struct HttpServerOptions {
  std::vector<Binding> bindings;
  int listen_queue = 4096;
  ConnectionLimits limits;
  size_t threads = 1;
  // libmicrohttpd's memory for one connection: the request line and headers
  // as received, their index, and the response headers.
  size_t memory_per_connection = 32 * 1024;
  bool raw_paths = false;  // the url as sent, not percent-decoded
  // HTTPS: the GnuTLS priority string (TLS versions, suites, groups).
  std::string tls_priorities = "NORMAL";
};

class HttpServer : private AcceptorHandler {
 public:
  // `clients` and `handler` must outlive the server.
  HttpServer(HttpServerOptions options, ClientTable& clients, HttpHandler& handler);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts serving; HTTPS with a PEM certificate and
  // key (both set; they must outlive the server) under the options'
  // tls_priorities. Throws BindError, or runtime_error (libmicrohttpd
  // refused to start: a certificate and key that do not fit, a priority
  // string GnuTLS cannot read).
  void Start(const std::string& certificate_pem = "", const std::string& key_pem = "");
  // Stops accepting and ends every connection. No connection may be
  // suspended any more.
  void Stop();

  // Connections open now. Thread safe.
  size_t OpenConnections() const { return acceptor_ ? acceptor_->Open() : 0; }
  // HTTPS connections that sent a ClientHello and closed before the
  // handshake was done, by reason. Thread safe.
  uint64_t TlsFailures(TlsFailure reason) const {
    return tls_failures_[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }

  // The peer of a connection libmicrohttpd serves.
  static const HttpPeer* PeerOf(MHD_Connection* connection);
  // The size of the request line and headers as received.
  static size_t RequestHeaderSize(MHD_Connection* connection);

  // What a request's headers say about its body. A request whose length
  // two parsers could read differently (a proxy in front and this server)
  // is to be refused rather than guessed at.
  struct Framing {
    bool ambiguous = false;  // Content-Length repeated, or beside Transfer-Encoding
    bool body = false;       // Transfer-Encoding, or a Content-Length other than "0"
  };
  static Framing FramingOf(MHD_Connection* connection);

 private:
  friend struct HttpCallbacks;

  // AcceptorHandler, on the acceptor's thread.
  bool Handoff(UniqueFd socket, const ClientInfo& client) override;
  void Refused(Refusal refusal, const ClientInfo& client, bool first_in_a_minute) override;
  // Ends the connections whose request is late: shut down, so that
  // libmicrohttpd sees the end and closes them itself.
  void Tick(Clock::time_point now) override EXCLUDES(peers_mutex_);

  // The server takes `peer` for as long as libmicrohttpd serves its
  // connection, and gives it back when that ends.
  HttpPeer* Register(std::unique_ptr<HttpPeer> peer) EXCLUDES(peers_mutex_);
  std::unique_ptr<HttpPeer> Unregister(HttpPeer* peer) EXCLUDES(peers_mutex_);
  // By when a request that starts now is in (time_point{}: no limit).
  Clock::time_point RequestDue() const;

  const HttpServerOptions options_;
  ClientTable& clients_;
  HttpHandler& handler_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<TlsPolicy> tls_;  // HTTPS only
  MHD_Daemon* daemon_ = nullptr;
  std::array<std::atomic<uint64_t>, kTlsFailureKinds> tls_failures_{};

  // Every peer libmicrohttpd serves, for Tick. A peer is unregistered
  // before libmicrohttpd closes its socket, so a registered peer's fd is
  // always its own.
  Mutex peers_mutex_;
  OwningList<HttpPeer, &HttpPeer::link> peers_ GUARDED_BY(peers_mutex_);
};

}  // namespace vireod
