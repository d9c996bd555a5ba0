// PageServer: a few pages over HTTP (GET or HEAD of their paths), each made
// afresh for each request: the metrics and the readiness endpoints. On its
// own address, through
// HttpServer with one thread. It has its own connection slots and
// per-address cap, so that clients of one address (drip-feeding ones
// included) cannot keep a reader from another address out, and the same
// time limits as the other listeners. Other methods get 405, a body (or a
// length two parsers could read differently) 400, and the connection ends
// after either.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/binding.h"
#include "http/http_server.h"
#include "net/client_table.h"

namespace vireod {

// What a request of a page gets.
struct PageAnswer {
  unsigned int status = 200;
  std::string body;
};

struct Page {
  std::string path;          // "/metrics"
  std::string content_type;  // of its answers
  // Makes the answer; called on the server's thread.
  std::function<PageAnswer()> render;
};

struct PageServerOptions {
  Binding binding;
  std::vector<Page> pages;
  // Its time limits; the connection counts are the page server's own.
  ConnectionLimits limits;
  size_t max_connections_per_ip = 0;  // 0: MaxConnectionsPerIP is off
};

// Connections a page server holds at once, and at most from one address: a
// scraper needs one or two.
inline constexpr size_t kPageConnections = 64;
inline constexpr size_t kPageConnectionsPerIp = 8;

class PageServer : private HttpHandler {
 public:
  explicit PageServer(PageServerOptions options);
  ~PageServer() override;
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Throws BindError, or runtime_error.
  void Start();
  void Stop();

 private:
  // HttpHandler.
  MHD_Result Access(const HttpPeer& peer, MHD_Connection* connection, const char* url,
                    const char* method, const char* upload_data, size_t* upload_size,
                    void** state) override;
  void Completed(void** state, bool sent_whole) override;
  // Queues a response with `body` of `content_type` (none: no type), a
  // close: the connection ends after it.
  MHD_Result Respond(MHD_Connection* connection, unsigned int status, const std::string& body,
                     const std::string& content_type, bool close);
  void Accepted() override {}
  void Refused(Refusal, const ClientInfo&, bool) override {}

  const PageServerOptions options_;
  ClientTable clients_;
  HttpServer http_;
};

}  // namespace vireod
