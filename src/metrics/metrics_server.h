// MetricsServer: GET /metrics in the Prometheus text format, on its own
// address (127.0.0.1 by default), through libmicrohttpd with one thread.
#pragma once

#include <functional>
#include <string>

#include "common/binding.h"
#include "common/unique_fd.h"

struct MHD_Daemon;

namespace vireod {

class MetricsServer {
 public:
  // `render` makes the page; it is called on the server's thread.
  MetricsServer(Binding binding, std::function<std::string()> render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Throws BindError, or runtime_error.
  void Start();
  void Stop();

 private:
  friend struct MetricsCallbacks;

  const Binding binding_;
  const std::function<std::string()> render_;
  UniqueFd socket_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace vireod
