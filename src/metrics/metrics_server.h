// MetricsServer: GET /metrics in the Prometheus text format, on its own
// address (127.0.0.1 by default), through HttpServer with one thread. It
// has its own connection slots and per-address cap, so that clients of one
// address (drip-feeding ones included) cannot keep a scraper from another
// address out, and the same time limits as the other listeners.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/binding.h"
#include "http/http_server.h"
#include "net/client_table.h"

namespace vireod {

struct MetricsServerOptions {
  Binding binding;
  std::chrono::seconds timeout{60};          // no progress; zero: no limit
  std::chrono::seconds request_timeout{60};  // a whole request; zero: no limit
  size_t max_connections_per_ip = 0;         // 0: MaxConnectionsPerIP is off
};

// Connections the metrics endpoint holds at once, and at most from one
// address: a scraper needs one or two.
inline constexpr size_t kMetricsConnections = 64;
inline constexpr size_t kMetricsConnectionsPerIp = 8;

class MetricsServer : private HttpHandler {
 public:
  // `render` makes the page; it is called on the server's thread.
  MetricsServer(MetricsServerOptions options, std::function<std::string()> render);
  ~MetricsServer() override;
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Throws BindError, or runtime_error.
  void Start();
  void Stop();

 private:
  // HttpHandler.
  MHD_Result Access(const HttpPeer& peer, MHD_Connection* connection, const char* url,
                    const char* method, const char* upload_data, size_t* upload_size,
                    void** state) override;
  void Completed(void** state) override;
  void Accepted() override {}
  void Refused(Refusal, const IpAddress&, bool) override {}

  const std::function<std::string()> render_;
  ClientTable clients_;
  HttpServer http_;
};

}  // namespace vireod
