// TDaemonApplication: the service host. Reads the verb, creates the modules
// from the registered mapper's definitions, detaches with -b, starts each
// module on a worker thread, waits for SIGQUIT, SIGTERM or SIGINT, and tears
// everything down. Its own status reports go to a log of its own that shares
// the module's default log file.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "logging/event_log.h"
#include "service/daemon.h"
#include "service/verbs.h"

namespace vireod {

// Blocks the stop signals in the calling thread. Called first thing in
// main, before any thread exists, so every thread inherits the mask and a
// stop signal stays pending until the host waits for it: none can be lost,
// whenever it arrives.
void InstallStopSignalHandling();

// Links the host to one module and reports the module's status changes.
class TDaemonController {
 public:
  TDaemonController(TDaemonDef def, std::unique_ptr<TDaemon> daemon, TEventLog& host_log)
      : Def(std::move(def)), Daemon(std::move(daemon)), host_log_(host_log) {}

  const TDaemonDef Def;
  const std::unique_ptr<TDaemon> Daemon;
  TCurrentStatus Status() const { return status_.load(); }
  // Writes "Daemon <DisplayName> current status: <status>" to the host's log.
  void ReportStatus(TCurrentStatus status);

 private:
  TEventLog& host_log_;
  std::atomic<TCurrentStatus> status_{csStopped};
};

class TDaemonApplication {
 public:
  // `args` as main received them; `out` takes the error reports.
  TDaemonApplication(std::vector<std::string> args, std::ostream& out);
  // Destroys the modules, last created first.
  ~TDaemonApplication();

  // Clears the terminated flag.
  void Initialize() { terminated_ = false; }
  // One pass: install, uninstall or run, as the verb says. Errors end up in
  // the host's log or, when that is impossible, on `out`.
  void Run();
  // The terminate request: the host leaves its wait and ends. Thread safe.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

  const std::vector<std::string>& Params() const { return args_; }
  TDaemonRunMode RunMode() const { return run_mode_; }

 private:
  void RunPass();
  void InstallDaemons(bool install);
  void RunDaemons();
  void CreateDaemons();
  void Detach();
  void StartDaemon(TDaemonController& controller);
  void WaitForStopSignals();
  void ReportOnOutput(const std::exception& error);

  const std::vector<std::string> args_;
  std::ostream& out_;
  std::atomic<bool> terminated_{false};
  TDaemonRunMode run_mode_ = TDaemonRunMode::drmUnknown;
  std::unique_ptr<TEventLog> host_log_;  // exists during a pass only
  std::unique_ptr<TCustomDaemonMapper> mapper_;
  std::vector<std::unique_ptr<TDaemonController>> controllers_;
};

}  // namespace vireod
