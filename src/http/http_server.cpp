#include "http/http_server.h"

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/text.h"
#include "net/listening_socket.h"

namespace vireod {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(std::atomic<Clock::time_point>::is_always_lock_free);

// "192.0.2.1:8080", "[2001:db8::1]:8080": the local end of `fd`.
std::string LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  uint16_t port = 0;
  const std::optional<IpAddress> address =
      IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), length, &port);
  return address ? address->WithPort(port) : std::string();
}

}  // namespace

struct HttpCallbacks {
  // Every handshake message of an HTTPS connection passes here, on the
  // connection's own thread. libmicrohttpd runs the handshake and drops
  // GnuTLS's error (it logs one text for every failure), so the hook is
  // what tells a failed handshake from a done one, and why: the
  // ClientHello, before GnuTLS reads it, says what the client offered; the
  // client's Finished is the last message of every handshake. GnuTLS
  // checks a Finished after the hook has seen it: one that fails the check
  // (corrupted or forged) is the one failure this does not count.
  static int TlsHook(gnutls_session_t session, unsigned int type, unsigned int when,
                     unsigned int incoming, const gnutls_datum_t* message) {
    if (incoming == 0) return 0;
    auto* connection = static_cast<MHD_Connection*>(gnutls_session_get_ptr(session));
    auto* peer =
        connection != nullptr ? const_cast<HttpPeer*>(HttpServer::PeerOf(connection)) : nullptr;
    if (peer == nullptr || peer->tls == nullptr) return 0;
    if (type == GNUTLS_HANDSHAKE_CLIENT_HELLO && when == GNUTLS_HOOK_PRE) {
      peer->tls_hello = true;
      peer->tls_failure = peer->tls->FailureFor({message->data, message->size});
    } else if (type == GNUTLS_HANDSHAKE_FINISHED && when == GNUTLS_HOOK_POST) {
      peer->tls_finished = true;
    }
    return 0;
  }

  // A new HTTPS connection, before its handshake starts: the session
  // ticket key and the hook. A session GnuTLS gives no ticket key is still
  // served, only not resumed.
  static void PrepareTls(const HttpServer& server, MHD_Connection* connection, HttpPeer& peer) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info == nullptr || info->tls_session == nullptr) return;
    auto session = static_cast<gnutls_session_t>(info->tls_session);
    server.tls_->Prepare(session);
    peer.tls = server.tls_.get();
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, &TlsHook);
  }

  static void Notify(void* cls, MHD_Connection* connection, void** socket_context,
                     MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto peer = std::make_unique<HttpPeer>();
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* client =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      if (fd != nullptr) peer->fd = fd->connect_fd;
      if (client != nullptr && client->client_addr != nullptr) {
        const sockaddr* address = client->client_addr;
        if (const std::optional<IpAddress> ip = IpAddress::FromSockaddr(
                address,
                address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in),
                &peer->port))
          peer->address = *ip;
      }
      peer->address_text = peer->address.ToString();
      peer->local = LocalAddress(peer->fd);
      peer->request_due = server.RequestDue();
      HttpPeer* registered = server.Register(std::move(peer));
      *socket_context = registered;
      server.handler_.Accepted();
      if (server.tls_) PrepareTls(server, connection, *registered);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      if (*socket_context == nullptr) return;
      const std::unique_ptr<HttpPeer> peer =
          server.Unregister(static_cast<HttpPeer*>(*socket_context));
      if (peer->tls_hello && !peer->tls_finished)
        server.tls_failures_[static_cast<size_t>(peer->tls_failure)].fetch_add(
            1, std::memory_order_relaxed);
      *socket_context = nullptr;
      server.acceptor_->Closed(peer->address);
    }
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_size, void** state) {
    auto& server = *static_cast<HttpServer*>(cls);
    const HttpPeer* peer = HttpServer::PeerOf(connection);
    if (peer == nullptr) return MHD_NO;
    // The request is complete, body included, at the first call after the
    // headers that brings no upload data: its own time limit is met, and
    // Timeout watches the rest (a lookup, the response).
    if (*state != nullptr && *upload_size == 0)
      const_cast<HttpPeer*>(peer)->request_due = Clock::time_point{};
    return server.handler_.Access(*peer, connection, url, method, upload_data, upload_size, state);
  }

  static void Completed(void* cls, MHD_Connection* connection, void** state,
                        MHD_RequestTerminationCode code) {
    auto& server = *static_cast<HttpServer*>(cls);
    server.handler_.Completed(state, code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
    // A kept-alive connection's next request is timed from here.
    if (const HttpPeer* peer = HttpServer::PeerOf(connection))
      const_cast<HttpPeer*>(peer)->request_due = server.RequestDue();
  }

  // The path as sent: the handler decodes it itself, and must see an
  // encoded '/' or NUL as what it is.
  static size_t Unescape(void*, MHD_Connection*, char* text) { return std::strlen(text); }
};

HttpServer::HttpServer(HttpServerOptions options, ClientTable& clients, HttpHandler& handler)
    : options_(std::move(options)), clients_(clients), handler_(handler) {}

HttpServer::~HttpServer() { Stop(); }

const HttpPeer* HttpServer::PeerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<const HttpPeer*>(info->socket_context) : nullptr;
}

size_t HttpServer::RequestHeaderSize(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  return info != nullptr ? info->header_size : 0;
}

HttpServer::Framing HttpServer::FramingOf(MHD_Connection* connection) {
  struct Count {
    int content_lengths = 0;
    bool nonzero_length = false;
    bool transfer_encoding = false;
  } count;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto& c = *static_cast<Count*>(cls);
        if (EqualsIgnoringAsciiCase(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
          ++c.content_lengths;
          c.nonzero_length = value == nullptr || std::string_view(value) != "0";
        } else if (EqualsIgnoringAsciiCase(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
          c.transfer_encoding = true;
        }
        return MHD_YES;
      },
      &count);
  Framing framing;
  framing.ambiguous =
      count.content_lengths > 1 || (count.content_lengths > 0 && count.transfer_encoding);
  framing.body = count.transfer_encoding || (count.content_lengths == 1 && count.nonzero_length);
  return framing;
}

Clock::time_point HttpServer::RequestDue() const {
  return options_.limits.request_timeout.count() > 0
             ? Clock::now() + options_.limits.request_timeout
             : Clock::time_point{};
}

void HttpServer::Start(const std::string& certificate_pem, const std::string& key_pem) {
  const bool tls = !certificate_pem.empty() && !key_pem.empty();
  if (tls) tls_ = std::make_unique<TlsPolicy>(options_.tls_priorities);
  std::vector<ListeningSocket> listening;
  for (const Binding& binding : options_.bindings) {
    ListeningSocket socket{binding, BindSocket(binding)};
    Listen(socket.socket, binding, options_.listen_queue);
    listening.push_back(std::move(socket));
  }
  AcceptorOptions acceptor_options;
  acceptor_options.limits = options_.limits;
  AcceptorHandler& handler = *this;
  acceptor_ = std::make_unique<Acceptor>(std::move(listening), std::move(acceptor_options),
                                         clients_, handler);

  // No listening socket of its own: the acceptor hands connections over,
  // and ITC wakes the threads when it does.
  unsigned int flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
                       MHD_USE_NO_LISTEN_SOCKET;
  if (tls) flags |= MHD_USE_TLS;
  // The acceptor enforces the connection limit; libmicrohttpd's own must
  // never refuse one it handed over (its count drops a moment later).
  const size_t limit = std::min<size_t>(2 * acceptor_->max_connections() + 64,
                                        std::numeric_limits<unsigned int>::max());
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limit), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.limits.timeout.count()),
       nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.memory_per_connection),
       nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpCallbacks::Notify), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpCallbacks::Completed), this},
  };
  if (options_.threads > 1)
    items.push_back(
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options_.threads), nullptr});
  if (options_.raw_paths)
    items.push_back(
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&HttpCallbacks::Unescape), this});
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certificate_pem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key_pem.c_str())});
    items.push_back(
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(options_.tls_priorities.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpCallbacks::Access, this,
                             MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    acceptor_.reset();
    tls_.reset();
    throw std::runtime_error(tls ? "cannot start HTTPS with this certificate and key"
                                 : "cannot start the HTTP server");
  }
  acceptor_->Start();
}

void HttpServer::Stop() {
  // No connection is handed over once libmicrohttpd stops.
  if (acceptor_) acceptor_->Stop();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  acceptor_.reset();
  tls_.reset();
}

bool HttpServer::Handoff(UniqueFd socket, const ClientInfo& client) {
  // The client's address as libmicrohttpd is to report it: the PROXY
  // header's source, when there was one.
  sockaddr_storage address{};
  const socklen_t length = client.address.ToSockaddr(client.port, &address);
  // libmicrohttpd owns the socket from here, and closes it itself if it
  // cannot take it.
  return MHD_add_connection(daemon_, socket.Release(), reinterpret_cast<sockaddr*>(&address),
                            length) == MHD_YES;
}

void HttpServer::Refused(Refusal refusal, const ClientInfo& client, bool first_in_a_minute) {
  handler_.Refused(refusal, client, first_in_a_minute);
}

HttpPeer* HttpServer::Register(std::unique_ptr<HttpPeer> peer) {
  MutexLock lock(peers_mutex_);
  return peers_.Add(std::move(peer));
}

std::unique_ptr<HttpPeer> HttpServer::Unregister(HttpPeer* peer) {
  MutexLock lock(peers_mutex_);
  return peers_.Take(peer);
}

void HttpServer::Tick(Clock::time_point now) {
  if (options_.limits.request_timeout.count() == 0) return;
  MutexLock lock(peers_mutex_);
  for (HttpPeer* peer = peers_.Front(); peer != nullptr; peer = peers_.Next(peer)) {
    const Clock::time_point due = peer->request_due.load(std::memory_order_relaxed);
    if (due == Clock::time_point{} || due > now) continue;
    // Shut down, not closed: the descriptor stays libmicrohttpd's, and its
    // thread sees the end of the stream and closes the connection.
    shutdown(peer->fd, SHUT_RDWR);
    peer->request_due = Clock::time_point{};
  }
}

}  // namespace vireod
