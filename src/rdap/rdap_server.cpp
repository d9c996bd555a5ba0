#include "rdap/rdap_server.h"

#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

#include "common/text.h"
#include "config/file_text.h"
#include "net/forwarded.h"
#include "net/system_limits.h"
#include "query/query_access.h"
#include "rdap/rdap_request.h"

namespace vireod {
namespace {

constexpr const char* kRdapContentType = "application/rdap+json";
constexpr const char* kMethods = "GET, HEAD, OPTIONS";
// libmicrohttpd keeps a request's line and headers, their index and the
// response headers in one block per connection, and clears the whole block
// after every request: this holds a request of kMaxRdapRequestHead (with a
// few dozen header lines at that size) beside the response headers, and
// costs a keep-alive request little more than the 16 KiB it used to. A
// request with more header lines than fit gets libmicrohttpd's own 431.
constexpr size_t kConnectionMemory = 20 * 1024;

// Read as the configuration file is: a FIFO or a device at the path must
// not hang the start, nor a huge file fill the memory.
std::string ReadPem(const std::string& path) {
  std::string text, error;
  if (!ReadFileText(path, kMaxCredentialFileSize, &text, &error))
    throw std::runtime_error("cannot read " + path + ": " + error);
  if (text.empty()) throw std::runtime_error("cannot read " + path + ": it is empty");
  return text;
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

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return AsciiLower(name);
}

// Access-Control-Allow-Headers for a preflight: the headers the page asked
// for, when they are a plain list of header names; otherwise any ("*").
std::string AllowHeaders(const char* requested) {
  if (requested == nullptr) return "*";
  const std::string_view list = requested;
  if (list.empty() || list.size() > 1024) return "*";
  for (const char c : list)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ',' ||
          c == ' '))
      return "*";
  return std::string(list);
}

}  // namespace

// The state of one HTTP request, from its first call to its completion.
struct RdapServer::Request {
  bool answered = false;   // a lookup was started (or done): the next call queues
  bool close = false;      // the connection ends after this response
  bool preflight = false;  // a CORS preflight (OPTIONS): answered 204, never a query
  std::string allow_headers;
  std::atomic<bool> ready{false};
  int status = 200;
  // Shared with the cache, with room for what differs per request.
  std::shared_ptr<const std::string> body;
  // The body as it goes out, alive until it has: filled with these.
  std::string sent;
  std::string request_url;
  std::chrono::system_clock::time_point data_as_of;
  int retry_after = 0;
  std::string ldh_name, unicode_name;
  // A search: what it asks, whether it asks a later page, and the tokens
  // it took (the unused go back once the page is known).
  SearchKind search_kind = SearchKind::kDomainsByName;
  std::string pattern;
  bool paged = false;
  size_t tokens_taken = 0;
  RdapOptions options;
  bool cacheable = false;
  bool head = false;  // HEAD: the response goes without its body
  // The client, once Identify has read it.
  bool identified = false;
  IpAddress client;
  std::optional<uint16_t> client_port;
  bool limited = true;
  // With an access log: this request is a line of it, written once it is
  // completed (a query, or a request refused with an error of its own).
  bool logged = false;
  QueryAccess access;
};

struct RdapCallbacks {
  static void Error(RdapServer::Request& request, int status, std::string_view title,
                    std::string_view description) {
    request.status = status;
    request.body = std::make_shared<const std::string>(
        ErrorResponse(status, title, description, request.options));
    request.ready = true;
  }

  // The request's line and headers are in: what can be refused at once is.
  // True when `request` holds such a refusal.
  static bool RefuseAtOnce(MHD_Connection* connection, RdapServer::Request& request,
                           std::string_view method) {
    request.close = true;  // a refusal sent now leaves any body unread
    if (HttpServer::RequestHeaderSize(connection) > kMaxRdapRequestHead) {
      Error(request, 431, "Request Header Fields Too Large",
            "A request line and its headers may take " + std::to_string(kMaxRdapRequestHead) +
                " bytes.");
      return true;
    }
    const HttpServer::Framing framing = HttpServer::FramingOf(connection);
    if (framing.ambiguous) {
      Error(request, 400, "Bad Request", "The length of the request's body is ambiguous.");
      return true;
    }
    const bool allowed = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD ||
                         method == MHD_HTTP_METHOD_OPTIONS;
    if (!allowed) {
      Error(request, 405, "Method Not Allowed", "RDAP answers GET and HEAD.");
      return true;
    }
    if (framing.body) {
      Error(request, 400, "Bad Request", "A GET, HEAD or OPTIONS request has no body.");
      return true;
    }
    if (method == MHD_HTTP_METHOD_OPTIONS) {
      request.preflight = true;
      request.allow_headers = AllowHeaders(MHD_lookup_connection_value(
          connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCESS_CONTROL_REQUEST_HEADERS));
    }
    request.close = false;
    return false;
  }

  static MHD_Result Queue(MHD_Connection* connection, RdapServer::Request& request) {
    // Not copied again: the request keeps the filled body alive until the
    // response is sent.
    if (request.body)
      request.sent = FillResponse(*request.body, {request.request_url, request.data_as_of});
    MHD_Response* response =
        request.body ? MHD_create_response_from_buffer(request.sent.size(),
                                                       const_cast<char*>(request.sent.data()),
                                                       MHD_RESPMEM_PERSISTENT)
                     : MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    if (request.body)
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kRdapContentType);
    // Any web page may read the public registration data (RFC 7480 §5.6),
    // and when to ask again after a 429.
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_EXPOSE_HEADERS,
                            MHD_HTTP_HEADER_RETRY_AFTER);
    if (request.preflight) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_METHODS, kMethods);
      MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_HEADERS,
                              request.allow_headers.c_str());
      MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_MAX_AGE, "86400");
    }
    if (request.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kMethods);
    if (request.retry_after > 0)
      MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                              std::to_string(request.retry_after).c_str());
    if (request.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned int>(request.status), response);
    MHD_destroy_response(response);
    return result;
  }

  // A request with an access-log line: its outcome, unless its lookup
  // says otherwise.
  static void Log(RdapServer::Request& request, AccessOutcome outcome) {
    request.logged = true;
    request.access.outcome = outcome;
  }

  static void Respond(RdapServer& server, RdapServer::Request& request, LookupResult result) {
    if (request.logged) request.access.Found(result);
    if (result.record) {
      request.data_as_of = result.record->data_as_of;
      const auto make = [&] {
        return DomainResponse(*result.record, request.ldh_name, request.unicode_name,
                              request.options, result.redacted);
      };
      request.status = 200;
      if (!request.cacheable) {
        request.body = std::make_shared<const std::string>(make());
      } else {
        // Everything the JSON is made of (the notices, port43 and the
        // profile are the server's own and never change; the request's URL
        // and the data's time are filled in as it is sent).
        std::string key = request.options.base_url;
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
        key += '\0';
        if (result.record->registry) {
          key += result.record->source == Record::Source::kDatabase ? 'D' : 'F';
          AppendRegistryKey(*result.record->registry, &key);
        }
        request.body = server.cache_.Get(key, make);
      }
    } else if (result.Unavailable()) {
      request.status = 503;
      request.body = std::make_shared<const std::string>(
          ErrorResponse(503, "Service Unavailable",
                        result.database_failed ? "The registration database cannot be reached."
                                               : "The registration data cannot be read.",
                        request.options));
    } else {
      request.status = 404;
      request.body = std::make_shared<const std::string>(
          ErrorResponse(404, "Not Found", "No such domain is registered here.", request.options));
    }
    request.ready = true;
  }

  static void Unavailable(RdapServer::Request& request, bool database_failed) {
    Error(request, 503, "Service Unavailable",
          database_failed ? "The registration database cannot be reached."
                          : "The registration data cannot be read.");
  }

  // A lookup's own response (not the domain's): from the cache when it may
  // be, under `key` (the object's every value), else made.
  template <class Make>
  static void Found(RdapServer& server, RdapServer::Request& request, std::string key,
                    const Make& make) {
    request.status = 200;
    if (!request.cacheable) {
      request.body = std::make_shared<const std::string>(make());
      return;
    }
    // Kept apart from the domains' keys, which start with the base URL.
    key.insert(0, std::string("\x01") + '\0' + request.options.base_url + '\0');
    request.body = server.cache_.Get(key, make);
  }

  static void AddKey(std::string* key, std::string_view text) {
    *key += text;
    *key += '\0';
  }

  static void RespondNameserver(RdapServer& server, RdapServer::Request& request,
                                NameserverLookup result) {
    if (request.logged) request.access.Found(result);
    if (result.nameserver) {
      const Nameserver& ns = *result.nameserver;
      std::string key = "nameserver";
      key += '\0';
      for (const std::string* text : {&ns.stored, &ns.name.ldh, &ns.name.unicode, &ns.handle})
        AddKey(&key, *text);
      AddKey(&key, std::to_string(ns.status.size()));
      for (const std::string& text : ns.status) AddKey(&key, text);
      for (const std::string& text : ns.addresses) AddKey(&key, text);
      Found(server, request, std::move(key),
            [&] { return NameserverResponse(ns, request.options); });
    } else if (result.Unavailable()) {
      Unavailable(request, result.database_failed);
      return;
    } else {
      Error(request, 404, "Not Found", "No such name server is registered here.");
      return;
    }
    request.ready = true;
  }

  static void RespondEntity(RdapServer& server, RdapServer::Request& request, EntityLookup result) {
    if (request.logged) request.access.Found(result);
    if (result.registrar) {
      const Registrar& r = *result.registrar;
      std::string key = "entity";
      key += '\0';
      for (const std::string* text : {&r.handle, &r.name, &r.iana_id, &r.url, &r.rdap_url,
                                      &r.whois_server, &r.abuse_email, &r.abuse_phone})
        AddKey(&key, *text);
      Found(server, request, std::move(key), [&] { return EntityResponse(r, request.options); });
    } else if (result.Unavailable()) {
      Unavailable(request, result.database_failed);
      return;
    } else {
      // Contacts have no handles: only registrars are found.
      Error(request, 404, "Not Found", "No registrar has this handle.");
      return;
    }
    request.ready = true;
  }

  static void RespondSearch(RdapServer& server, RdapServer::Request& request, SearchResult result) {
    if (request.tokens_taken > 0) {
      const size_t unused = SearchTokensUnused(request.tokens_taken, result.hits.size());
      server.clients_.ReturnTokens(request.client.ToClientKey(), ClientTable::Clock::now(), unused);
    }
    switch (result.status) {
      case SearchStatus::kOff:
        if (request.logged) request.access.Found(result);
        return Error(request, 501, "Not Implemented", "This server offers no searches.");
      case SearchStatus::kBadRequest:
        if (request.logged) request.access.Found(result);
        return Error(request, 400, "Bad Request", result.problem);
      case SearchStatus::kUnavailable:
        if (request.logged) request.access.Found(result);
        return Error(request, 503, "Service Unavailable",
                     "The registration data cannot be searched now.");
      case SearchStatus::kTooBroad:
        if (request.logged) request.access.Found(result);
        return Error(request, 422, "Unprocessable Content", result.problem);
      case SearchStatus::kDone:
        break;
    }
    std::string next;
    if (!result.next_cursor.empty() && !request.options.base_url.empty()) {
      next = request.options.base_url;
      if (next.back() != '/') next += '/';
      next += SearchPagePath(request.search_kind, request.pattern, result.next_cursor);
    }
    request.status = 200;
    request.body = std::make_shared<const std::string>(
        SearchResponse(request.search_kind, result.hits, next, request.paged, request.options));
    if (request.logged) request.access.Found(result);
    request.ready = true;
  }
};

RdapServer::RdapServer(RdapServerOptions options, ClientTable& clients, ThreadPool& lookups,
                       Queries& queries, ClientEvents& events, const AccessLog* access_log)
    : options_(std::move(options)),
      clients_(clients),
      lookups_(lookups),
      queries_(queries),
      events_(events),
      access_log_(access_log),
      host_name_(HostName()),
      cache_(options_.cache_bytes),
      http_(
          [&] {
            HttpServerOptions http;
            http.bindings = options_.bindings;
            http.listen_queue = options_.listen_queue;
            http.limits = options_.limits;
            http.threads = UsableCpus();
            http.memory_per_connection = kConnectionMemory;
            http.raw_paths = true;
            http.tls_priorities = options_.tls_priorities;
            return http;
          }(),
          clients, *this) {
  // "https://rdap.example/v1/" answers "/v1/domain/...".
  const std::string& base = options_.base_url;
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
    std::string error;
    if (!CheckTlsPriorities(options_.tls_priorities, &error))
      throw std::runtime_error("'RdapTlsPriorities': " + error);
    certificate_ = ReadPem(options_.certificate_file);
    key_ = ReadPem(options_.key_file);
  }
  try {
    http_.Start(certificate_, key_);
  } catch (const BindError&) {
    throw;
  } catch (const std::exception&) {
    throw std::runtime_error(tls ? "cannot start the RDAP server with RdapCertificate and RdapKey"
                                 : "cannot start the RDAP server");
  }
}

void RdapServer::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    while (in_flight_ > 0) lookups_done_.Wait(mutex_);
  }
  http_.Stop();
}

bool RdapServer::BeginLookup() {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  ++in_flight_;
  return true;
}

void RdapServer::EndLookup() {
  MutexLock lock(mutex_);
  if (--in_flight_ == 0) lookups_done_.NotifyAll();
}

void RdapServer::Identify(const HttpPeer& peer, MHD_Connection* connection,
                          Request& request) const {
  if (request.identified) return;
  request.client = ClientOf(peer, connection, &request.limited, &request.client_port);
  request.identified = true;
}

IpAddress RdapServer::ClientOf(const HttpPeer& peer, MHD_Connection* connection, bool* limited,
                               std::optional<uint16_t>* port) const {
  *limited = true;
  *port = peer.port;
  if (!options_.limits.trusted_proxies.Contains(peer.address)) return peer.address;
  // Every header of each name, joined as one list: the last entry is the
  // one the trusted proxy added.
  struct Headers {
    std::string forwarded, forwarded_for;
    bool has_forwarded = false, has_forwarded_for = false;
  } headers;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto& h = *static_cast<Headers*>(cls);
        if (value == nullptr) return MHD_YES;
        if (EqualsIgnoringAsciiCase(key, "Forwarded")) {
          h.forwarded += (h.has_forwarded ? ", " : "") + std::string(value);
          h.has_forwarded = true;
        } else if (EqualsIgnoringAsciiCase(key, "X-Forwarded-For")) {
          h.forwarded_for += (h.has_forwarded_for ? ", " : "") + std::string(value);
          h.has_forwarded_for = true;
        }
        return MHD_YES;
      },
      &headers);
  const ForwardedClient named = NameClient(
      options_.client_header,
      headers.has_forwarded ? std::optional<std::string_view>(headers.forwarded) : std::nullopt,
      headers.has_forwarded_for ? std::optional<std::string_view>(headers.forwarded_for)
                                : std::nullopt);
  switch (named.source) {
    case ForwardedClient::Source::kProxy:
      // The proxy's own request (a health check): never limited.
      *limited = false;
      return peer.address;
    case ForwardedClient::Source::kNamed:
      *port = named.port;
      return named.address;
    case ForwardedClient::Source::kOtherHeader:
      // The proxy adds a header this server does not read, or the client
      // sent one itself: either way nobody the proxy vouches for.
      events_.OtherClientHeader(peer.address, HeaderName(options_.client_header),
                                HeaderName(OtherHeader(options_.client_header)));
      break;
    case ForwardedClient::Source::kUnnamed:
      break;
  }
  // The client cannot be told: limited under the proxy's address, never
  // exempt and never under an address the client chose.
  return peer.address;
}

RdapOptions RdapServer::ResponseOptions(const HttpPeer& peer, MHD_Connection* connection,
                                        std::string_view url, bool* cacheable,
                                        std::string* request_url) const {
  RdapOptions options{.base_url = options_.base_url,
                      .notice = options_.notice,
                      .disclaimer = options_.disclaimer,
                      .port43 = options_.port43,
                      .profile = options_.profile,
                      .terms_url = options_.terms_url,
                      .contact_uri = options_.contact_uri};
  *cacheable = true;
  if (!options.base_url.empty()) {
    // Behind a proxy: the public base and the path below the RDAP root.
    std::string_view below = url;
    if (!base_path_.empty() && below.starts_with(base_path_))
      below.remove_prefix(base_path_.size());
    *request_url = options.base_url;
    request_url->pop_back();  // the '/' the path starts with
    *request_url += RequestUrlPath(below);
    return options;
  }
  const std::string scheme = certificate_.empty() ? "http://" : "https://";
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (host == nullptr || !ValidHost(host)) {
    // No name fit to use (HTTP/1.0 needs none): the address the client
    // connected to, which names this server as well as any.
    if (peer.local.empty()) return options;
    options.base_url = scheme + peer.local + "/";
    *request_url = scheme + peer.local + RequestUrlPath(url);
    return options;
  }
  *request_url = scheme + host + RequestUrlPath(url);
  // Links from the Host header. Responses for a Host that is not this
  // server's own address or name are answered but not kept: a client could
  // otherwise fill the cache with copies under made-up names.
  *cacheable = false;
  const std::string name = AsciiLower(host);
  options.base_url = scheme + std::string(host) + "/";
  // The address the client connected to, or this machine's name, each with
  // the port; without it only when the port is the scheme's own.
  const size_t colon = peer.local.rfind(':');
  const std::string port = peer.local.substr(colon + 1);
  const bool default_port = port == (certificate_.empty() ? "80" : "443");
  const std::string local_address = peer.local.substr(0, colon);
  *cacheable = name == peer.local || (default_port && name == local_address) ||
               (!host_name_.empty() &&
                (name == host_name_ + ":" + port || (default_port && name == host_name_)));
  return options;
}

MHD_Result RdapServer::Access(const HttpPeer& peer, MHD_Connection* connection, const char* url,
                              const char* method, const char*, size_t* upload_size, void** state) {
  if (*state == nullptr) {
    auto* request = new Request;
    *state = request;
    request->options =
        ResponseOptions(peer, connection, url, &request->cacheable, &request->request_url);
    request->head = std::string_view(method) == MHD_HTTP_METHOD_HEAD;
    if (RdapCallbacks::RefuseAtOnce(connection, *request, method)) {
      if (access_log_ != nullptr) {
        Identify(peer, connection, *request);
        RdapCallbacks::Log(*request, AccessOutcome::kBadRequest);
      }
      return RdapCallbacks::Queue(connection, *request);
    }
    return MHD_YES;  // the next call answers
  }
  auto& request = *static_cast<Request*>(*state);
  if (*upload_size != 0) {
    *upload_size = 0;  // a body has no meaning here: dropped
    return MHD_YES;
  }
  if (request.preflight) {
    // Not a query: no token, no lookup, no log entry; only counted.
    events_.Preflight();
    request.status = 204;
    request.ready = true;
    return RdapCallbacks::Queue(connection, request);
  }
  if (!request.answered) {
    request.answered = true;
    Answer(peer, connection, request, url);
  }
  if (!request.ready.load()) return MHD_YES;  // suspended: the lookup resumes it
  return RdapCallbacks::Queue(connection, request);
}

void RdapServer::Completed(void** state, bool sent_whole) {
  auto* request = static_cast<Request*>(*state);
  // Only now are the bytes known: the body, when it went whole (HEAD sends
  // none).
  if (request != nullptr && request->logged && access_log_ != nullptr)
    request->access.Write(*access_log_, AccessProtocol::kRdap, request->client,
                          request->client_port, request->status,
                          sent_whole && !request->head ? request->sent.size() : 0);
  delete request;
  *state = nullptr;
}

void RdapServer::Answer(const HttpPeer& peer, MHD_Connection* connection, Request& request,
                        std::string_view url) {
  std::string_view path = url;
  if (!base_path_.empty() && path.starts_with(base_path_)) path.remove_prefix(base_path_.size());
  // The query string's parameters, as sent: only searches read them.
  RdapParameters parameters;
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<RdapParameters*>(cls)->emplace_back(key != nullptr ? key : "",
                                                        value != nullptr ? value : "");
        return MHD_YES;
      },
      &parameters);
  const RdapRequest rdap = ClassifyRdapRequest(path, parameters, options_.search_limit > 0);
  if (rdap.query == RdapQuery::kHelp) {
    request.body = std::make_shared<const std::string>(HelpResponse(request.options));
    request.ready = true;
    return;
  }
  if (rdap.query != RdapQuery::kDomain && rdap.query != RdapQuery::kNameserver &&
      rdap.query != RdapQuery::kEntity && rdap.query != RdapQuery::kSearch) {
    if (access_log_ != nullptr) {
      Identify(peer, connection, request);
      RdapCallbacks::Log(request, AccessOutcome::kBadRequest);
    }
    return RdapCallbacks::Error(request, rdap.status, rdap.title, rdap.description);
  }

  // A query takes a token, as a WHOIS query does, under the address of the
  // client (the one a trusted proxy names).
  Identify(peer, connection, request);
  const IpAddress& client = request.client;
  if (access_log_ != nullptr) {
    // The form looked up first, as "Requested domain" names it; a handle;
    // a search as "Requested search" names it.
    switch (rdap.query) {
      case RdapQuery::kEntity:
        request.access.key = rdap.handle;
        break;
      case RdapQuery::kSearch:
        request.access.key = std::string(SearchParameter(rdap.search_kind)) + rdap.pattern;
        break;
      default:
        request.access.key = rdap.unicode_name.empty() ? rdap.ldh_name : rdap.unicode_name;
        break;
    }
    request.logged = true;
  }
  const bool search = rdap.query == RdapQuery::kSearch;
  size_t search_limit = options_.search_limit;
  if (request.limited) {
    const ClientKey key = client.ToClientKey();
    // A search takes what the client holds, up to a page's worth.
    const ClientTable::Verdict verdict =
        search ? clients_.TakeTokens(key, ClientTable::Clock::now(), options_.search_limit,
                                     &request.tokens_taken)
               : clients_.TakeToken(key, ClientTable::Clock::now());
    if (search && verdict.admission != ClientTable::Admission::kRateLimited)
      search_limit = request.tokens_taken;
    if (verdict.admission == ClientTable::Admission::kRateLimited) {
      events_.Refused(Protocol::kRdap, Refusal::kRateLimited,
                      ClientInfo{client, request.client_port.value_or(0), 0}, verdict.log);
      request.access.outcome = AccessOutcome::kRateLimited;
      request.retry_after = clients_.SecondsUntilToken(key, ClientTable::Clock::now());
      return RdapCallbacks::Error(request, 429, "Too Many Requests",
                                  "The rate limit of this client is exceeded.");
    }
  }

  request.ldh_name = rdap.ldh_name;
  request.unicode_name = rdap.unicode_name;
  // Written with "Requested domain", in one go.
  const std::string from =
      "RDAP request from " + (client == peer.address ? peer.address_text : client.ToString());
  PendingLookup pending;
  switch (rdap.query) {
    case RdapQuery::kNameserver:
      if (std::optional<NameserverLookup> result =
              queries_.StartNameserver({rdap.ldh_name, rdap.unicode_name}, &pending, from))
        return RdapCallbacks::RespondNameserver(*this, request, std::move(*result));
      return Defer(connection, request, [this, &request, pending = std::move(pending)] {
        RdapCallbacks::RespondNameserver(*this, request, queries_.FinishNameserver(pending));
      });
    case RdapQuery::kEntity:
      if (std::optional<EntityLookup> result = queries_.StartEntity(rdap.handle, &pending, from))
        return RdapCallbacks::RespondEntity(*this, request, std::move(*result));
      return Defer(connection, request, [this, &request, pending = std::move(pending)] {
        RdapCallbacks::RespondEntity(*this, request, queries_.FinishEntity(pending));
      });
    case RdapQuery::kSearch: {
      request.search_kind = rdap.search_kind;
      request.pattern = rdap.pattern;
      request.paged = !rdap.cursor.empty();
      const SearchRequest asked{rdap.search_kind, rdap.pattern, rdap.cursor,
                                std::max<size_t>(search_limit, 1)};
      if (std::optional<SearchResult> result = queries_.StartSearch(asked, &pending, from))
        return RdapCallbacks::RespondSearch(*this, request, std::move(*result));
      return Defer(connection, request, [this, &request, pending = std::move(pending)] {
        RdapCallbacks::RespondSearch(*this, request, queries_.FinishSearch(pending));
      });
    }
    default:
      break;
  }
  // Looked up by the forms the response names, never by the name as sent.
  if (std::optional<LookupResult> result =
          queries_.StartRdap({rdap.ldh_name, rdap.unicode_name}, &pending, from))
    return RdapCallbacks::Respond(*this, request, std::move(*result));
  Defer(connection, request, [this, &request, pending = std::move(pending)] {
    RdapCallbacks::Respond(*this, request, queries_.Finish(pending));
  });
}

template <class Finish>
void RdapServer::Defer(MHD_Connection* connection, Request& request, Finish finish) {
  if (!BeginLookup()) {
    // Nothing was looked up: the tokens a search took go back.
    if (request.tokens_taken > 0)
      clients_.ReturnTokens(request.client.ToClientKey(), ClientTable::Clock::now(),
                            request.tokens_taken);
    return RdapCallbacks::Error(request, 503, "Service Unavailable", "The server is stopping.");
  }
  MHD_suspend_connection(connection);
  lookups_.Submit([this, connection, &request, finish = std::move(finish)] {
    try {
      finish();
    } catch (const std::exception& e) {
      RdapCallbacks::Error(request, 500, "Internal Server Error", e.what());
    }
    MHD_resume_connection(connection);
    EndLookup();
  });
}

}  // namespace vireod
