#include "rdap/rdap_server.h"

#include <microhttpd.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "config/file_text.h"
#include "listener/listening_socket.h"
#include "listener/whois_listener.h"
#include "rdap/rdap_request.h"

namespace vireod {
namespace {

constexpr const char* kRdapContentType = "application/rdap+json";
// Request line and headers together; a larger request gets 431 or 414.
constexpr size_t kRequestMemory = 16 * 1024;

// Read as the configuration file is: a FIFO or a device at the path must
// not hang the start, nor a huge file fill the memory.
std::string ReadPem(const std::string& path) {
  std::string text, error;
  if (!ReadFileText(path, kMaxCredentialFileSize, &text, &error))
    throw std::runtime_error("cannot read " + path + ": " + error);
  if (text.empty()) throw std::runtime_error("cannot read " + path + ": it is empty");
  return text;
}

std::optional<IpAddress> ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return std::nullopt;
  const sockaddr* address = info->client_addr;
  return IpAddress::FromSockaddr(
      address, address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

// A Host header fit to go into a URL: letters, digits and . - : [ ].
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
          c == '[' || c == ']'))
      return false;
  return true;
}

}  // namespace

// The state of one HTTP request, from its first call to its completion.
struct RdapServer::Request {
  bool answered = false;  // a lookup was started (or done): the next call queues
  std::atomic<bool> ready{false};
  int status = 200;
  // Shared with the cache; alive until the response has gone out.
  std::shared_ptr<const std::string> body;
  int retry_after = 0;
  std::string ldh_name, unicode_name;
};

// What the server keeps for one TCP connection.
struct RdapServer::Peer {
  ClientKey key;
  bool counted = false;  // released when the connection closes
  bool refused = false;  // over MaxConnectionsPerIP: closed unanswered
};

struct RdapCallbacks {
  static MHD_Result AcceptPolicy(void* cls, const sockaddr* address, socklen_t length) {
    auto& server = *static_cast<RdapServer*>(cls);
    const std::optional<IpAddress> client = IpAddress::FromSockaddr(address, length);
    if (!client || server.stopping_) return MHD_NO;
    const ClientKey key = client->ToClientKey();
    if (!server.clients_.Full(key)) return MHD_YES;  // counted once the connection exists
    // Over the cap: AdmitConnection counts nothing then, and says whether
    // this is the refusal of the minute to log.
    const ClientTable::Verdict verdict =
        server.clients_.AdmitConnection(key, ClientTable::Clock::now());
    if (verdict.admission != ClientTable::Admission::kTooManyConnections) {
      server.clients_.Release(key, ClientTable::Clock::now());  // one ended meanwhile
      return MHD_YES;
    }
    server.backend_.RdapRefused(Refusal::kTooManyConnections, *client, verdict.log);
    return MHD_NO;
  }

  static void Notify(void* cls, MHD_Connection* connection, void** socket_context,
                     MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<RdapServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* peer = new RdapServer::Peer;
      *socket_context = peer;
      if (const std::optional<IpAddress> client = ClientAddress(connection)) {
        peer->key = client->ToClientKey();
        const ClientTable::Verdict verdict =
            server.clients_.AdmitConnection(peer->key, ClientTable::Clock::now());
        if (verdict.admission == ClientTable::Admission::kTooManyConnections) {
          peer->refused = true;
          server.backend_.RdapRefused(Refusal::kTooManyConnections, *client, verdict.log);
        } else {
          peer->counted = true;
          server.backend_.RdapAccepted();
        }
      }
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* peer = static_cast<RdapServer::Peer*>(*socket_context);
      if (peer != nullptr && peer->counted)
        server.clients_.Release(peer->key, ClientTable::Clock::now());
      delete peer;
      *socket_context = nullptr;
    }
  }

  // The path as sent: the request classifier decodes it itself, and must see
  // an encoded '/' or NUL as what it is.
  static size_t Unescape(void*, MHD_Connection*, char* text) { return std::strlen(text); }

  static void Completed(void*, MHD_Connection*, void** request, MHD_RequestTerminationCode) {
    delete static_cast<RdapServer::Request*>(*request);
    *request = nullptr;
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* upload_size,
                           void** state) {
    auto& server = *static_cast<RdapServer*>(cls);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    const auto* peer =
        info != nullptr ? static_cast<RdapServer::Peer*>(info->socket_context) : nullptr;
    if (peer != nullptr && peer->refused) return MHD_NO;  // closes it unanswered

    if (*state == nullptr) {
      *state = new RdapServer::Request;
      return MHD_YES;  // the headers are in; the next call answers
    }
    auto& request = *static_cast<RdapServer::Request*>(*state);
    if (*upload_size != 0) {
      *upload_size = 0;  // a body has no meaning here: dropped
      return MHD_YES;
    }
    if (request.answered) {
      if (!request.ready.load()) return MHD_YES;
      return Queue(server, connection, request);
    }
    request.answered = true;
    Answer(server, connection, peer, request, url, method);
    if (!request.ready.load()) return MHD_YES;  // suspended: the lookup resumes it
    return Queue(server, connection, request);
  }

  static void Answer(RdapServer& server, MHD_Connection* connection, const RdapServer::Peer* peer,
                     RdapServer::Request& request, std::string_view url, std::string_view method) {
    const RdapOptions options = ResponseOptions(server, connection);
    const auto error = [&](int status, std::string_view title, std::string_view description) {
      request.status = status;
      request.body =
          std::make_shared<const std::string>(ErrorResponse(status, title, description, options));
      request.ready = true;
    };
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
      return error(405, "Method Not Allowed", "RDAP answers GET and HEAD.");
    if (server.stopping_) return error(503, "Service Unavailable", "The server is stopping.");

    std::string_view path = url;
    if (!server.base_path_.empty() && path.starts_with(server.base_path_))
      path.remove_prefix(server.base_path_.size());
    const RdapRequest rdap = ClassifyRdapRequest(path);
    if (rdap.query == RdapQuery::kHelp) {
      request.body = std::make_shared<const std::string>(HelpResponse(options));
      request.ready = true;
      return;
    }
    if (rdap.query != RdapQuery::kDomain) return error(rdap.status, rdap.title, rdap.description);

    // A query takes a token, as a WHOIS query does.
    if (peer != nullptr && peer->counted) {
      const ClientTable::Verdict verdict =
          server.clients_.TakeToken(peer->key, ClientTable::Clock::now());
      if (verdict.admission == ClientTable::Admission::kRateLimited) {
        if (const std::optional<IpAddress> client = ClientAddress(connection))
          server.backend_.RdapRefused(Refusal::kRateLimited, *client, verdict.log);
        request.retry_after =
            server.clients_.SecondsUntilToken(peer->key, ClientTable::Clock::now());
        return error(429, "Too Many Requests", "The rate limit of this client is exceeded.");
      }
    }

    request.ldh_name = rdap.ldh_name;
    request.unicode_name = rdap.unicode_name;
    LookupResult result;
    std::string pending;
    if (server.backend_.TryFindRdap(rdap.name, &result, &pending)) {
      Respond(server, request, result, options);
      return;
    }
    {
      MutexLock lock(server.mutex_);
      ++server.in_flight_;
    }
    MHD_suspend_connection(connection);
    server.lookups_.Submit([&server, connection, &request, options, pending = std::move(pending)] {
      LookupResult found;
      try {
        found = server.backend_.FindRdap(pending);
        Respond(server, request, found, options);
      } catch (const std::exception& e) {
        request.status = 500;
        request.body = std::make_shared<const std::string>(
            ErrorResponse(500, "Internal Server Error", e.what(), options));
        request.ready = true;
      }
      MHD_resume_connection(connection);
      MutexLock lock(server.mutex_);
      if (--server.in_flight_ == 0) server.lookups_done_.NotifyAll();
    });
  }

  static void Respond(RdapServer& server, RdapServer::Request& request, const LookupResult& result,
                      const RdapOptions& options) {
    if (result.record) {
      // Everything the JSON is made of (the notices and port43 are the
      // server's own and never change).
      std::string key = options.base_url;
      key.reserve(key.size() + 64 + 32 * result.record->values.size());
      key += '\0';
      key += request.ldh_name;
      key += '\0';
      key += request.unicode_name;
      key += '\0';
      for (size_t field : result.redacted) key += std::to_string(field) + ",";
      for (const std::string& value : result.record->values) {
        key += '\0';
        key += value;
      }
      request.status = 200;
      request.body = server.cache_.Get(key, [&] {
        return DomainResponse(*result.record, request.ldh_name, request.unicode_name, options,
                              result.redacted);
      });
    } else if (result.Unavailable()) {
      request.status = 503;
      request.body = std::make_shared<const std::string>(
          ErrorResponse(503, "Service Unavailable",
                        result.database_failed ? "The registration database cannot be reached."
                                               : "The registration data cannot be read.",
                        options));
    } else {
      request.status = 404;
      request.body = std::make_shared<const std::string>(
          ErrorResponse(404, "Not Found", "No such domain is registered here.", options));
    }
    request.ready = true;
  }

  static MHD_Result Queue(RdapServer&, MHD_Connection* connection, RdapServer::Request& request) {
    // Not copied: the request keeps the body alive until the response is sent.
    MHD_Response* response = MHD_create_response_from_buffer(
        request.body->size(), const_cast<char*>(request.body->data()), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kRdapContentType);
    // Any web page may read the public registration data (RFC 7480 §5.6).
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
    if (request.status == 405)
      MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (request.retry_after > 0)
      MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                              std::to_string(request.retry_after).c_str());
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned int>(request.status), response);
    MHD_destroy_response(response);
    return result;
  }

  static RdapOptions ResponseOptions(const RdapServer& server, MHD_Connection* connection) {
    RdapOptions options = server.options_.response;
    if (options.base_url.empty()) {
      const char* host =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
      if (host != nullptr && ValidHost(host))
        options.base_url =
            (server.certificate_.empty() ? "http://" : "https://") + std::string(host) + "/";
    }
    return options;
  }
};

RdapServer::RdapServer(RdapServerOptions options, ClientTable& clients, ThreadPool& lookups,
                       RdapBackend& backend)
    : options_(std::move(options)), clients_(clients), lookups_(lookups), backend_(backend) {
  // "https://rdap.example/v1/" answers "/v1/domain/...".
  const std::string& base = options_.response.base_url;
  const size_t scheme = base.find("://");
  if (scheme != std::string::npos) {
    const size_t path = base.find('/', scheme + 3);
    if (path != std::string::npos) base_path_ = base.substr(path);
  }
  while (!base_path_.empty() && base_path_.back() == '/') base_path_.pop_back();
}

RdapServer::~RdapServer() { Stop(); }

void RdapServer::Start() {
  const bool tls = !options_.certificate_file.empty() && !options_.key_file.empty();
  // One of the two alone would serve plain HTTP where HTTPS was meant.
  if (!tls && (!options_.certificate_file.empty() || !options_.key_file.empty()))
    throw std::runtime_error("RDAP over HTTPS needs both RdapCertificate and RdapKey");
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      throw std::runtime_error("RDAP over HTTPS: libmicrohttpd has no TLS");
    certificate_ = ReadPem(options_.certificate_file);
    key_ = ReadPem(options_.key_file);
  }
  for (const Binding& binding : options_.bindings) {
    sockets_.push_back(BindSocket(binding));
    Listen(sockets_.back(), binding, options_.listen_queue);
  }
  const size_t limit = options_.max_connections == 0
                           ? DescriptorLimit()
                           : std::min(options_.max_connections, DescriptorLimit());
  // poll, not epoll: libmicrohttpd 0.9.75's epoll thread waits again, with
  // its full timeout and before serving anyone, whenever exactly 128
  // connections are ready at once, which stalls a server with 256 busy
  // clients for seconds at a time.
  unsigned int flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  for (const UniqueFd& socket : sockets_) {
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, &RdapCallbacks::AcceptPolicy, this, &RdapCallbacks::Access, this,
        MHD_OPTION_LISTEN_SOCKET, socket.Get(), MHD_OPTION_THREAD_POOL_SIZE,
        static_cast<unsigned int>(UsableCpus()), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(limit), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(options_.timeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kRequestMemory, MHD_OPTION_NOTIFY_CONNECTION, &RdapCallbacks::Notify, this,
        MHD_OPTION_NOTIFY_COMPLETED, &RdapCallbacks::Completed, this, MHD_OPTION_UNESCAPE_CALLBACK,
        &RdapCallbacks::Unescape, this,
        // Without TLS the list ends here, before the certificate and key.
        tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, certificate_.c_str(),
        MHD_OPTION_HTTPS_MEM_KEY, key_.c_str(), MHD_OPTION_END);
    if (daemon == nullptr) {
      Stop();
      throw std::runtime_error(tls ? "cannot start the RDAP server with RdapCertificate and RdapKey"
                                   : "cannot start the RDAP server");
    }
    daemons_.push_back(daemon);
  }
}

void RdapServer::Stop() {
  stopping_ = true;
  {
    // A suspended connection must be resumed before its daemon stops.
    MutexLock lock(mutex_);
    while (in_flight_ > 0) lookups_done_.Wait(mutex_);
  }
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
  sockets_.clear();
}

size_t RdapServer::OpenConnections() const {
  size_t open = 0;
  for (MHD_Daemon* daemon : daemons_) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (info != nullptr) open += info->num_connections;
  }
  return open;
}

}  // namespace vireod
