// RdapServer: RDAP (RFC 7480-7484, 9082, 9083) over HTTP/1.1 with
// keep-alive, through libmicrohttpd: GET and HEAD of /domain/<name> and
// /help, JSON from the same records as WHOIS. One libmicrohttpd daemon per
// listening address, each with a thread per CPU on poll; a lookup that may
// block runs on the lookup threads while its connection is suspended, so a
// slow database holds no HTTP thread. MaxConnectionsPerIP, MaxConnections,
// Timeout and RateLimit apply as for WHOIS (over the rate: 429 with
// Retry-After); request lines and headers are limited in size.
//
// Thread safety: Start and Stop on one thread; the rest is libmicrohttpd's
// and the lookup threads'.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/binding.h"
#include "common/ip_address.h"
#include "common/mutex.h"
#include "common/thread_pool.h"
#include "common/unique_fd.h"
#include "lookup/record_finder.h"
#include "net/client_table.h"
#include "net/refusal.h"
#include "rdap/rdap_response.h"
#include "rdap/response_cache.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vireod {

// What the RDAP server asks of its owner.
class RdapBackend {
 public:
  virtual ~RdapBackend() = default;
  // Starts looking up `name` (decoded, as the client sent it), on an HTTP
  // thread: true with *result when that needs no blocking; otherwise false,
  // with what FindRdap needs in *pending.
  virtual bool TryFindRdap(std::string_view name, LookupResult* result, std::string* pending) = 0;
  // Finishes it on a lookup thread.
  virtual LookupResult FindRdap(const std::string& pending) = 0;
  // A connection was accepted, or refused (kTooManyConnections), or a query
  // over the rate limit got 429 (kRateLimited).
  virtual void RdapAccepted() = 0;
  virtual void RdapRefused(Refusal refusal, const IpAddress& address, bool first_in_a_minute) = 0;
};

struct RdapServerOptions {
  std::vector<Binding> bindings;
  int listen_queue = 4096;
  std::chrono::seconds timeout{60};        // zero: no limit
  size_t max_connections = 0;              // 0: as many as descriptors allow
  std::string certificate_file, key_file;  // both set: HTTPS
  // With an empty base_url, links are made from the request's Host header.
  RdapOptions response;
};

class RdapServer {
 public:
  // `clients`, `lookups` and `backend` must outlive the server.
  RdapServer(RdapServerOptions options, ClientTable& clients, ThreadPool& lookups,
             RdapBackend& backend);
  ~RdapServer();
  RdapServer(const RdapServer&) = delete;
  RdapServer& operator=(const RdapServer&) = delete;

  // Binds, listens and starts serving. Throws BindError, or runtime_error
  // (a certificate that cannot be read, no TLS in libmicrohttpd).
  void Start();
  // Stops accepting, waits for the lookups in flight, ends every connection.
  void Stop() EXCLUDES(mutex_);

  size_t OpenConnections() const;

 private:
  // libmicrohttpd's callbacks, with its own types.
  friend struct RdapCallbacks;
  struct Request;
  struct Peer;

  const RdapServerOptions options_;
  ClientTable& clients_;
  ThreadPool& lookups_;
  RdapBackend& backend_;
  std::string certificate_, key_;  // PEM, alive as long as the daemons
  std::string base_path_;          // the path of options_.response.base_url, no trailing '/'
  ResponseCache cache_{4096};

  std::vector<UniqueFd> sockets_;
  std::vector<MHD_Daemon*> daemons_;

  // Lookups in flight, so that Stop can wait for them.
  Mutex mutex_;
  CondVar lookups_done_;
  size_t in_flight_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace vireod
