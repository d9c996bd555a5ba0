// WhoisService: the service of one run, wired together. Its start reads the
// command line and the configuration file, opens the log, connects to the
// database and activates the WHOIS listener (and the RDAP and metrics
// servers when configured); a start that fails stops the service again.
// The parts it makes do the serving: the listeners and their front ends,
// one query path below both, the metrics.
//
// Settings are written only by the start, before the listener is activated,
// and read without a lock afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "http/page_server.h"
#include "listener/whois_listener.h"
#include "logging/access_log.h"
#include "logging/event_log.h"
#include "lookup/record_finder.h"
#include "metrics/metrics.h"
#include "query/client_events.h"
#include "query/query_path.h"
#include "rdap/rdap_server.h"
#include "service/pid_file.h"
#include "whois/whois_front_end.h"

namespace vireod {

class WhoisService {
 public:
  // `log` must outlive the service; `args` as main received them; `out`
  // takes the usage text, `err` one line on why a start failed and the
  // configuration file's warnings.
  WhoisService(EventLog& log, std::vector<std::string> args, std::ostream& out, std::ostream& err);
  // The listener goes down first: the connections it ends still log.
  ~WhoisService();

  enum class StartResult {
    kRunning,
    kUsage,   // -h: the usage text was written, and the service stopped
    kFailed,  // a bad option, a missing or unreadable configuration file, a
              // refused database connection, a failed bind: stopped
  };
  // The start sequence; a start that does not run stops the service again.
  // Its last step writes the PID file (PidFile).
  StartResult Start();

  // What runs, for a status line: "WHOIS on 127.0.0.1:43; RDAP on ...".
  std::string Summary() const;

  // Reopens the access log, if any, after log rotation renamed it (SIGHUP).
  // Thread safe while the service runs.
  void ReopenAccessLog() {
    if (access_log_) access_log_->Reopen();
  }

 private:
  StartResult RunStartSequence();
  // Opens the access log when AccessLog names one; false (said why) when it
  // cannot be opened.
  bool OpenAccessLog();
  // Writes "<program>: <line>" to standard error.
  void Say(const std::string& line);
  // The limits every listener applies, as the settings give them.
  ConnectionLimits Limits(bool proxy_protocol) const;
  ListenerOptions MakeListenerOptions() const;
  void StartRdapAndMetrics();
  std::string RenderMetrics();
  // Logs "Stop", deactivates the listener, closes the log.
  void Stop();

  const std::vector<std::string> args_;
  std::ostream& out_;
  std::ostream& err_;
  const std::string program_;
  Logger logger_;
  Settings settings_;
  Metrics metrics_;
  // Made by the start once the settings are known.
  std::unique_ptr<AccessLog> access_log_;  // AccessLog; null: none
  std::optional<RecordFinder> finder_;
  std::optional<QueryPath> query_;
  std::optional<ClientEvents> events_;
  std::optional<WhoisFrontEnd> front_end_;
  std::unique_ptr<ClientTable> clients_;
  std::unique_ptr<ThreadPool> lookups_;  // outlives the listeners that use it
  std::unique_ptr<WhoisListener> listener_;
  std::unique_ptr<RdapServer> rdap_;
  std::unique_ptr<PageServer> metrics_server_;
  std::unique_ptr<PidFile> pid_file_;  // written last, removed last
};

}  // namespace vireod
