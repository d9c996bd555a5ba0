#include "service/host.h"

#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "common/program_name.h"
#include "config/command_line.h"
#include "config/settings.h"
#include "logging/event_log.h"
#include "service/config_check.h"
#include "service/detach.h"
#include "service/systemd_notify.h"
#include "service/verbs.h"
#include "service/whois_service.h"

namespace vireod {
namespace {

// Names the service in the host's status reports.
constexpr std::string_view kDisplayName = "Whois";

// The stop signals, and SIGHUP, which reopens the log.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitHostError = 2;

// An error the host reports with its own text.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void ReportStatus(Logger& host_log, std::string_view status) {
  host_log.Info("Daemon " + std::string(kDisplayName) + " current status: " + std::string(status));
}

// "exception at <address>:" and the message, ending in a full stop.
void ReportOnOutput(std::ostream& out, const std::exception& error) {
  std::string message = error.what();
  if (message.empty() || message.back() != '.') message += '.';
  char address[32];
  snprintf(address, sizeof address, "%016" PRIXPTR,
           reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  out << "exception at " << address << ":\n" << message << '\n' << std::flush;
}

// Waits for a stop signal; SIGHUP meanwhile reopens the logs (after log
// rotation has renamed them), which a signal handler could not do safely.
void WaitForStopSignal(EventLog& log, WhoisService& service) {
  const sigset_t set = HandledSignals();
  for (;;) {
    siginfo_t info;
    const int signal = sigwaitinfo(&set, &info);
    if (signal == SIGHUP) {
      log.Reopen();
      service.ReopenAccessLog();
    } else if (signal > 0) {
      return;
    }
    // < 0: EINTR, another signal ended the wait.
  }
}

int Run(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  // The host's entries and the service's share one log under two
  // identifications; the host's is the program's name.
  EventLog log;
  Logger host_log(log, std::string(StripExtension(BaseName(ProgramPath()))));
  std::optional<DetachedStart> detached;
  try {
    if (HasOption(args, 'b', "background")) {
      // A relative -c names a file where the command was given, not in "/".
      char directory[4096];
      if (getcwd(directory, sizeof directory) != nullptr)
        args = WithAbsoluteConfigPath(std::move(args), directory);
      // Only the child returns; the parent leaves with its verdict.
      detached = DetachedStart::Detach();
    }
    // The log is opened, and locked, before its first entry; whether the
    // start empties it is the one setting read before the configuration is.
    log.Open(ReadAppendLog(ConfigPathOf(args)));
    WhoisService service(log, args, out, err);
    ReportStatus(host_log, "Start Pending");
    NotifyStatus("Starting");
    const WhoisService::StartResult result = service.Start();
    // Reported whether or not the service stopped itself during its start.
    ReportStatus(host_log, "Running");
    switch (result) {
      case WhoisService::StartResult::kRunning:
        // Every listener is bound and the PID file written: only now may
        // a supervisor count on the service.
        NotifyReady(service.Summary());
        if (detached) detached->Running();
        WaitForStopSignal(log, service);
        NotifyStopping();
        return kExitOk;
      case WhoisService::StartResult::kUsage:
        return kExitOk;
      case WhoisService::StartResult::kFailed:
        return kExitStartFailed;
    }
  } catch (const LogInUseError& error) {
    // Another vireod runs with this log: a failed start, which must leave
    // that log alone.
    err << BaseName(ProgramPath()) << ": " << error.what() << std::endl;
    return kExitStartFailed;
  } catch (const std::exception& error) {
    // An error this entry cannot report either goes on to standard output.
    host_log.Error(error.what());
  }
  return kExitHostError;
}

}  // namespace

void BlockHandledSignals() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    // Only as the one argument: anywhere else they are words the host
    // skips, as before.
    if (args.size() == 2 && args[1] == "--help") {
      out << UsageText(ProgramFileName(args)) << std::flush;
      return kExitOk;
    }
    if (args.size() == 2 && args[1] == "--version") {
      out << "vireod " << VIREOD_VERSION << std::endl;
      return kExitOk;
    }
    switch (FindVerb(args)) {
      case RunMode::kCheck:
        return CheckConfiguration(args, out, err);
      case RunMode::kInstall:
      case RunMode::kUninstall:
        // Nothing to install on this platform: no file, no output, no log.
        return kExitOk;
      case RunMode::kRun:
        return Run(args, out, err);
      case RunMode::kUnknown:
        throw HostError("Options do not allow determining what needs to be done.");
    }
  } catch (const std::exception& error) {
    ReportOnOutput(out, error);
  }
  return kExitHostError;
}

}  // namespace vireod
