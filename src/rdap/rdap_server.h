// RdapServer: RDAP (RFC 7480-7484, 9082, 9083) over HTTP/1.1 with
// keep-alive: GET and HEAD of /domain/<name>, /nameserver/<name>,
// /entity/<handle> (registrars), the searches (with RdapSearchLimit; RFC
// 8977 paging) and /help, JSON from the same records as WHOIS, through the
// same query path. HTTP is libmicrohttpd's,
// behind vireod's own front door (HttpServer): MaxConnections,
// MaxConnectionsPerIP, Timeout, RequestTimeout and RateLimit apply as for
// WHOIS (a query over the rate gets 429 with Retry-After), under the
// address a trusted proxy names. Browsers' CORS preflights are answered. A lookup that may block
// runs on the lookup threads while its connection is suspended, so a slow database holds no HTTP
// thread. Requests whose framing is ambiguous, whose line and headers pass 16 KiB, or whose name is
// no domain name get a 4xx error object. A search takes one token per
// result (at least one) and holds no more results than the client holds
// tokens. With an access log, each query (a lookup or a search) and each
// request answered with a 4xx error of its own is a line of it once its
// response has gone (/help and preflights, which look
// nothing up, are not).
//
// Thread safety: Start and Stop on one thread; the rest is libmicrohttpd's
// and the lookup threads'.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/binding.h"
#include "common/ip_address.h"
#include "common/mutex.h"
#include "common/thread_pool.h"
#include "config/tls_priorities.h"
#include "http/http_server.h"
#include "logging/access_log.h"
#include "net/client_table.h"
#include "net/forwarded.h"
#include "net/refusal.h"
#include "query/client_events.h"
#include "query/query_path.h"
#include "rdap/rdap_response.h"
#include "rdap/response_cache.h"

namespace vireod {

// A request line and its headers may take this much; a larger one gets 431.
inline constexpr size_t kMaxRdapRequestHead = 16 * 1024;

struct RdapServerOptions {
  std::vector<Binding> bindings;
  int listen_queue = 4096;
  // Trusted proxies: a request whose peer is one names its client with
  // client_header; the proxy's own requests and connections are never
  // limited under its address. With proxy_protocol, connections from them
  // start with a PROXY header.
  ConnectionLimits limits;
  ClientHeader client_header = ClientHeader::kXForwardedFor;
  std::string certificate_file, key_file;             // both set: HTTPS
  std::string tls_priorities{kDefaultTlsPriorities};  // HTTPS: GnuTLS priority string
  size_t cache_bytes = 64 << 20;                      // the response cache's budget; 0: none
  // Links are made from base_url (ending in '/'), or when it is empty from
  // the request's Host header (the address the client connected to when
  // there is none fit to use): each link's href names the record's own URL,
  // its value the URL the client asked for, filled in as the response is
  // sent.
  std::string base_url;
  std::string notice, disclaimer, port43;
  RdapProfile profile = RdapProfile::kNone;
  std::string terms_url;    // the terms notice's link
  std::string contact_uri;  // offered where redaction leaves an e-mail out
  size_t search_limit = 0;  // RdapSearchLimit: results a search page holds at most; 0: no searches
};

class RdapServer : private HttpHandler {
 public:
  // Everything but the options must outlive the server (`access_log`:
  // null, none). Lookups that may block run on `lookups`.
  RdapServer(RdapServerOptions options, ClientTable& clients, ThreadPool& lookups, Queries& queries,
             ClientEvents& events, const AccessLog* access_log = nullptr);
  ~RdapServer() override;
  RdapServer(const RdapServer&) = delete;
  RdapServer& operator=(const RdapServer&) = delete;

  // Binds, listens and starts serving. Throws BindError, or runtime_error
  // (a certificate that cannot be read, no TLS in libmicrohttpd, a TLS
  // priority string GnuTLS cannot read).
  void Start();
  // Stops accepting, waits for the lookups in flight, ends every connection.
  void Stop() EXCLUDES(mutex_);

  size_t OpenConnections() const { return http_.OpenConnections(); }
  // What the response cache holds now, in bytes.
  size_t CacheBytes() const { return cache_.Bytes(); }
  // HTTPS handshakes that failed, by reason (HttpServer::TlsFailures).
  uint64_t TlsFailures(TlsFailure reason) const { return http_.TlsFailures(reason); }

 private:
  friend struct RdapCallbacks;
  struct Request;

  // HttpHandler.
  MHD_Result Access(const HttpPeer& peer, MHD_Connection* connection, const char* url,
                    const char* method, const char* upload_data, size_t* upload_size,
                    void** state) override;
  void Completed(void** state, bool sent_whole) override;
  void Accepted() override { events_.Accepted(Protocol::kRdap); }
  void Refused(Refusal refusal, const ClientInfo& client, bool first_in_a_minute) override {
    events_.Refused(Protocol::kRdap, refusal, client, first_in_a_minute);
  }

  // Answers a complete, well-formed GET or HEAD: sets the response, or
  // suspends `connection` while the lookup runs.
  void Answer(const HttpPeer& peer, MHD_Connection* connection, Request& request,
              std::string_view url) EXCLUDES(mutex_);
  // Runs `finish` (the pending lookup's, which responds) on a lookup thread
  // with `connection` suspended.
  template <class Finish>
  void Defer(MHD_Connection* connection, Request& request, Finish finish) EXCLUDES(mutex_);
  // Counts a lookup in flight, unless the stop has begun: then false, and
  // the connection must not be suspended.
  bool BeginLookup() EXCLUDES(mutex_);
  void EndLookup() EXCLUDES(mutex_);
  // The client a request is from: the peer, or the one a trusted proxy
  // names in client_header (the other header is not read; when that header
  // names no address, or only the other one is there, the proxy's address).
  // *limited: whether the client's limits apply (not to a trusted proxy's
  // own requests, which carry neither header). *port: the client's port,
  // when known (a header may name the address alone).
  IpAddress ClientOf(const HttpPeer& peer, MHD_Connection* connection, bool* limited,
                     std::optional<uint16_t>* port) const;
  // ClientOf into `request`, once.
  void Identify(const HttpPeer& peer, MHD_Connection* connection, Request& request) const;
  // The base URL and whether responses built with it may be cached; the
  // URL the client asked for, with the request path `url` as sent.
  RdapOptions ResponseOptions(const HttpPeer& peer, MHD_Connection* connection,
                              std::string_view url, bool* cacheable,
                              std::string* request_url) const;

  const RdapServerOptions options_;
  ClientTable& clients_;
  ThreadPool& lookups_;
  Queries& queries_;
  ClientEvents& events_;
  const AccessLog* const access_log_;
  std::string certificate_, key_;  // PEM, alive as long as the server
  std::string base_path_;          // the path of options_.response.base_url, no trailing '/'
  std::string host_name_;          // this machine's name: a Host whose responses may be cached
  ResponseCache cache_;
  HttpServer http_;

  // Lookups in flight, so that Stop can wait for them: a suspended
  // connection must be resumed before libmicrohttpd stops. The check of
  // stopping_ and the count happen under one lock, so no connection is
  // suspended once the stop has begun.
  Mutex mutex_;
  CondVar lookups_done_;
  size_t in_flight_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace vireod
