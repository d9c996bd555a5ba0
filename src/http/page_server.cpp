#include "http/page_server.h"

#include <algorithm>
#include <string_view>

namespace vireod {
namespace {

HttpServerOptions HttpOptions(const PageServerOptions& options) {
  HttpServerOptions http;
  http.bindings = {options.binding};
  http.listen_queue = 64;
  http.limits.timeout = options.limits.timeout;
  http.limits.request_timeout = options.limits.request_timeout;
  http.limits.max_connections = kPageConnections;
  http.threads = 1;
  http.memory_per_connection = 16 * 1024;
  return http;
}

size_t PerIpCap(const PageServerOptions& options) {
  return options.max_connections_per_ip == 0
             ? kPageConnectionsPerIp
             : std::min(options.max_connections_per_ip, kPageConnectionsPerIp);
}

// Marks a request whose headers are in, between libmicrohttpd's calls.
int g_request_marker;

}  // namespace

PageServer::PageServer(PageServerOptions options)
    : options_(std::move(options)),
      clients_(ClientTable::Limits{PerIpCap(options_), 0}),
      http_(HttpOptions(options_), clients_, *this) {}

PageServer::~PageServer() { Stop(); }

void PageServer::Start() { http_.Start(); }

void PageServer::Stop() { http_.Stop(); }

MHD_Result PageServer::Access(const HttpPeer&, MHD_Connection* connection, const char* url,
                              const char* method, const char*, size_t* upload_size, void** state) {
  const std::string_view path = url, verb = method;
  if (*state == nullptr) {
    *state = &g_request_marker;  // the headers are in
    // What can be refused is refused now, and the connection ends after
    // the refusal: no body has a use here.
    const HttpServer::Framing framing = HttpServer::FramingOf(connection);
    if (framing.ambiguous) return Respond(connection, MHD_HTTP_BAD_REQUEST, "", "", true);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
      return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "", "", true);
    if (framing.body) return Respond(connection, MHD_HTTP_BAD_REQUEST, "", "", true);
    return MHD_YES;  // the next call answers
  }
  if (*upload_size != 0) {
    *upload_size = 0;  // the body of a refused request: dropped
    return MHD_YES;
  }
  for (const Page& page : options_.pages) {
    if (path != page.path) continue;
    const PageAnswer answer = page.render();
    return Respond(connection, answer.status, answer.body, page.content_type, false);
  }
  return Respond(connection, MHD_HTTP_NOT_FOUND, "", "", false);
}

MHD_Result PageServer::Respond(MHD_Connection* connection, unsigned int status,
                               const std::string& body, const std::string& content_type,
                               bool close) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!content_type.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type.c_str());
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

void PageServer::Completed(void** state, bool) { *state = nullptr; }

}  // namespace vireod
