/*
 * Hosts the registered modules for one pass: the verb in the arguments selects installing,
 * uninstalling or running. Running creates a controller for each enabled definition, detaches if
 * asked, starts the modules one after another on short-lived worker threads, and then leaves the
 * main thread waiting for a stop signal. InstallStopSignalHandling has to come before Run and
 * before other threads exist, since the wait relies on the signals being blocked. Errors caught in
 * RunDaemons go to the host log, those that reach Run to the output stream.
 */
#include "service/daemon_app.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace vireod {
namespace {

constexpr size_t kWorkerStackSize = 4 * 1024 * 1024;

// Blocked in one place and waited for in another, so both take the set from here.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// An error the host reports with its own text.
class EDaemonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// New threads inherit the mask, so called early this keeps the stop signals from ending the
// process through any of them; they stay pending until WaitForStopSignals takes them.
void InstallStopSignalHandling() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TDaemonController::ReportStatus(TCurrentStatus status) {
  status_ = status;
  host_log_.Info("Daemon " + Def.DisplayName + " current status: " + std::string(StatusName(status)));
}

TDaemonApplication::TDaemonApplication(std::vector<std::string> args, std::ostream& out)
    : args_(std::move(args)), out_(out) {}

// Last created goes first; a vector's own destructor promises no order.
TDaemonApplication::~TDaemonApplication() {
  while (!controllers_.empty()) controllers_.pop_back();
}

void TDaemonApplication::Run() {
  while (!terminated_) {
    try {
      RunPass();
    } catch (const std::exception& error) {
      ReportOnOutput(error);
    }
    // Set after a failed pass too, so the loop body runs once at most.
    terminated_ = true;
  }
}

void TDaemonApplication::ReportOnOutput(const std::exception& error) {
  std::string message = error.what();
  if (message.empty() || message.back() != '.') message += '.';
  // The address is where this function returns to, in its caller, not where the exception was
  // thrown.
  char address[32];
  snprintf(address, sizeof address, "%016" PRIXPTR,
           reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  out_ << "exception at " << address << ":\n" << message << '\n' << std::flush;
}

void TDaemonApplication::RunPass() {
  host_log_ = std::make_unique<TEventLog>();
  // Closes the log on every way out; when an exception leaves this method, the log is closed
  // before Run's handler reports it.
  struct CloseHostLog {
    std::unique_ptr<TEventLog>& log;
    ~CloseHostLog() { log.reset(); }
  } close_host_log{host_log_};

  const TDaemonMapperFactory* mapper_factory = RegisteredDaemonMapper();
  if (mapper_factory == nullptr) throw EDaemonError("No daemon mapper class registered.");
  mapper_ = (*mapper_factory)();

  run_mode_ = FindVerb(args_);
  switch (run_mode_) {
    case TDaemonRunMode::drmInstall:
      InstallDaemons(true);
      break;
    case TDaemonRunMode::drmUninstall:
      InstallDaemons(false);
      break;
    case TDaemonRunMode::drmRun:
      RunDaemons();
      break;
    case TDaemonRunMode::drmUnknown:
      throw EDaemonError("Options do not allow determining what needs to be done.");
  }
  terminated_ = true;
}

void TDaemonApplication::InstallDaemons(bool install) {
  // The handler runs before the definitions are copied, so it can still change them. Uninstalling
  // takes the copy backwards: A, B, C goes C, B, A.
  if (install ? mapper_->OnInstall : mapper_->OnUnInstall)
    (install ? mapper_->OnInstall : mapper_->OnUnInstall)(mapper_.get());
  std::vector<TDaemonDef> defs = mapper_->DaemonDefs;
  if (!install) std::reverse(defs.begin(), defs.end());
  for (const TDaemonDef& def : defs) {
    if (!def.Enabled) continue;
    const TDaemonFactory* factory = FindDaemonClass(def.DaemonClassName);
    if (factory == nullptr) throw EDaemonError("No daemon class registered as " + def.DaemonClassName);
    std::unique_ptr<TDaemon> daemon = (*factory)(*this);
    install ? daemon->Install() : daemon->UnInstall();
  }
}

void TDaemonApplication::CreateDaemons() {
  for (const TDaemonDef& def : mapper_->DaemonDefs) {
    if (!def.Enabled) continue;
    const TDaemonFactory* factory = FindDaemonClass(def.DaemonClassName);
    if (factory == nullptr) throw EDaemonError("No daemon class registered as " + def.DaemonClassName);
    controllers_.push_back(std::make_unique<TDaemonController>(def, (*factory)(*this), *host_log_));
  }
}

void TDaemonApplication::RunDaemons() {
  if (mapper_->OnRun) mapper_->OnRun(mapper_.get());
  // Outside the try and before the fork: an unregistered class is reported on the output stream
  // before Detach turns standard output to /dev/null, and no module has started yet.
  CreateDaemons();
  try {
    // The fork copies only the calling thread, so it must come before the modules start: threads
    // of theirs would be missing in the child.
    if (HasOption(args_, 'b', "background")) Detach();
    for (auto it = controllers_.rbegin(); it != controllers_.rend(); ++it) StartDaemon(**it);
    WaitForStopSignals();
  } catch (const std::exception& error) {
    host_log_->Error(error.what());
  }
}

void TDaemonApplication::Detach() {
  const pid_t pid = fork();
  if (pid < 0) throw EDaemonError("Failed to fork daemon process.");
  if (pid > 0) _exit(0);  // the parent leaves at once, writing nothing
  if (setsid() < 0) throw EDaemonError("Failed to fork daemon process.");
  umask(0);
  if (chdir("/") != 0) {
    // "/" always exists; nothing sensible is left to do if it cannot be entered.
  }
  // Reopened rather than closed, so no later file or socket takes 0, 1 or 2.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    // With descriptor 0 closed beforehand, open returns 0 itself, and closing it would undo the
    // redirection.
    if (null_fd > STDERR_FILENO) close(null_fd);
  }
}

void TDaemonApplication::StartDaemon(TDaemonController& controller) {
  controller.ReportStatus(csStartPending);

  // Lives on this stack frame, which the join at the end keeps in place while the worker reads it.
  struct WorkerArgs {
    TDaemonApplication* application;
    TDaemonController* controller;
  } args{this, &controller};
  auto worker = [](void* raw) -> void* {
    auto* a = static_cast<WorkerArgs*>(raw);
    try {
      if (a->controller->Daemon->Start()) {
        a->controller->ReportStatus(csRunning);
        // This program's modules always have an execute handler, which
        // returns at once; the worker is then done and the main thread waits
        // for stop signals.
        a->controller->Daemon->Execute();
      } else {
        a->controller->ReportStatus(csStopped);
        a->application->Terminate();
      }
    } catch (...) {
      // An error escaping the module's start ends the worker without a report.
    }
    return nullptr;
  };

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_t thread;
  const int error = pthread_create(&thread, &attr, worker, &args);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    char text[256];
    host_log_->Error("Failed to start daemon " + controller.Def.Name + " : " +
                     strerror_r(error, text, sizeof text));
    return;
  }
  // The join makes starts strictly sequential: the next module begins only after this one's Start,
  // and Execute if it ran, have returned.
  pthread_join(thread, nullptr);
}

void TDaemonApplication::WaitForStopSignals() {
  const sigset_t set = StopSignals();
  while (!terminated_) {
    siginfo_t info;
    if (sigwaitinfo(&set, &info) < 0) continue;  // EINTR: another signal ended the wait
    // A shutdown request would go to every daemon whose worker still runs;
    // the workers have all finished by now, so none applies and no module
    // handler runs.
    terminated_ = true;
  }
}

}  // namespace vireod
