// WhoisService: the service of one run. Its start reads the command line
// and the configuration file, opens the log, connects to the database and
// activates the WHOIS listener (and the RDAP and metrics servers when
// configured); a start that fails stops the service again. It answers the
// listeners' calls: it logs the bindings and each connection, and turns each
// query into its answer, with the privacy rules applied.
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
#include "listener/listener_handler.h"
#include "listener/whois_listener.h"
#include "logging/event_log.h"
#include "lookup/record_finder.h"
#include "lookup/redaction.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "rdap/rdap_server.h"
#include "service/pid_file.h"

namespace vireod {

class WhoisService : public ListenerHandler, public RdapBackend {
 public:
  // `log` must outlive the service; `args` as main received them; `out`
  // takes the usage text, `err` one line on why a start failed and the
  // configuration file's warnings.
  WhoisService(EventLog& log, std::vector<std::string> args, std::ostream& out, std::ostream& err);
  // The listener goes down first: the connections it ends still log.
  ~WhoisService() override;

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

  // ListenerHandler.
  void BeforeBind(const Binding& binding) override;
  void AfterBind() override;
  void Accepted() override { metrics_.Accepted(Protocol::kWhois); }
  void Connected(const ClientInfo& client) override;
  std::optional<std::string> TryLookup(std::string_view line, std::string* pending) override;
  std::string Lookup(const std::string& pending) override;
  void Ended(const ClientInfo& client, std::string_view reason) override;
  void Refused(Refusal refusal, const IpAddress& address, bool first_in_a_minute) override;

  // RdapBackend.
  bool TryFindRdap(std::string_view name, LookupResult* result, std::string* pending) override;
  LookupResult FindRdap(const std::string& pending) override;
  void RdapAccepted() override { metrics_.Accepted(Protocol::kRdap); }
  void RdapRefused(Refusal refusal, const IpAddress& address, bool first_in_a_minute) override;

 private:
  using Clock = std::chrono::steady_clock;

  StartResult RunStartSequence();
  // Writes "<program>: <line>" to standard error.
  void Say(const std::string& line);
  ListenerOptions MakeListenerOptions() const;
  void StartRdapAndMetrics();
  // The query path WHOIS and RDAP share: the key of a query, logged.
  std::string RequestedKey(std::string_view query);
  // A lookup is done: redacts, counts, and times it from `begin`.
  void Found(LookupResult& lookup, Protocol protocol, Clock::time_point begin);
  // The WHOIS reply: the record's lines and the disclaimer, or NOT FOUND,
  // or SERVICE UNAVAILABLE.
  std::string Reply(const LookupResult& lookup) const;
  // Logs a refusal once a minute an address, at level 2.
  void LogRefusal(Refusal refusal, const IpAddress& address, bool first_in_a_minute);
  std::string RenderMetrics() const;
  // Logs "Stop", deactivates the listener, closes the log.
  void Stop();

  const std::vector<std::string> args_;
  std::ostream& out_;
  std::ostream& err_;
  const std::string program_;
  Logger logger_;
  Settings settings_;
  // Made by the start once the settings are known.
  std::optional<RecordFinder> finder_;
  RedactionPolicy redaction_;
  Metrics metrics_;
  std::unique_ptr<ClientTable> clients_;
  std::unique_ptr<ThreadPool> lookups_;  // outlives the listeners that use it
  std::unique_ptr<WhoisListener> listener_;
  std::unique_ptr<RdapServer> rdap_;
  std::unique_ptr<MetricsServer> metrics_server_;
  std::unique_ptr<PidFile> pid_file_;  // written last, removed last
};

}  // namespace vireod
