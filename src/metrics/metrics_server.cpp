/*
 * Serves the text of a render callback over HTTP at /metrics, using libmicrohttpd. Start binds and
 * listens, then hands the socket to a daemon with a thread of its own, which calls Access for
 * every request. The callback therefore runs on that thread, beside the rest of the program, until
 * Stop has ended the daemon.
 */
#include "metrics/metrics_server.h"

#include <microhttpd.h>

#include <stdexcept>
#include <string_view>

#include "metrics/metrics.h"
#include "net/listening_socket.h"

namespace vireod {

struct MetricsCallbacks {
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* upload_size,
                           void** state) {
    auto& server = *static_cast<MetricsServer*>(cls);
    if (*state == nullptr) {
      *state = &server;  // the headers are in; the next call answers
      return MHD_YES;
    }
    // Zeroing the size tells the library that the body was consumed; it is discarded, and a later
    // call with size 0 answers.
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    const std::string_view path = url, verb = method;
    unsigned int status = MHD_HTTP_OK;
    std::string body;
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      status = MHD_HTTP_METHOD_NOT_ALLOWED;
    } else if (path != "/metrics") {
      status = MHD_HTTP_NOT_FOUND;
    } else {
      body = server.render_();
    }
    // Copied because body is a local that is gone before the library sends the response.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (status == MHD_HTTP_OK)
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kMetricsContentType);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
  }
};

MetricsServer::MetricsServer(Binding binding, std::function<std::string()> render)
    : binding_(std::move(binding)), render_(std::move(render)) {}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Start() {
  socket_ = BindSocket(binding_);
  Listen(socket_, binding_, 64);
  // The options are variadic, so each value must have the exact type the library reads: unsigned
  // int for 64u and 10u, size_t for the memory limit.
  daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr,
                             &MetricsCallbacks::Access, this, MHD_OPTION_LISTEN_SOCKET,
                             socket_.Get(), MHD_OPTION_CONNECTION_LIMIT, 64u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                             static_cast<size_t>(16 * 1024), MHD_OPTION_END);
  if (daemon_ == nullptr) throw std::runtime_error("cannot start the metrics server");
}

void MetricsServer::Stop() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  socket_.Reset();
}

}  // namespace vireod
