// The least daemon framework this program needs: a module base class whose
// operations raise events, a definition record, and registries that map a
// class name to a module factory and name the one daemon mapper.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vireod {

class TDaemonApplication;

enum TCurrentStatus {
  csStopped,
  csStartPending,
  csStopPending,
  csRunning,
  csContinuePending,
  csPausePending,
  csPaused
};
// "Stopped", "Start Pending", ... as the host reports them.
std::string_view StatusName(TCurrentStatus status);

// A module the host runs. Each operation raises its event; start and stop
// report the event's OK flag (true without a handler), execute reports
// whether a handler is assigned.
class TDaemon {
 public:
  using TDaemonOKEvent = std::function<void(TDaemon* Sender, bool& OK)>;
  using TDaemonEvent = std::function<void(TDaemon* Sender)>;

  explicit TDaemon(TDaemonApplication& application) : Application(application) {}
  virtual ~TDaemon() = default;
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  TDaemonOKEvent OnStart;
  TDaemonOKEvent OnStop;
  TDaemonEvent OnExecute;
  TDaemonEvent OnShutDown;
  TDaemonEvent BeforeInstall, AfterInstall, BeforeUnInstall, AfterUnInstall;

  bool Start();
  bool Stop();
  bool Execute();
  bool ShutDown();
  // Nothing is installed on this platform: only the events are raised.
  bool Install();
  bool UnInstall();

 protected:
  // The host, for its terminate request.
  TDaemonApplication& Application;
};

enum TDaemonOption { doAllowStop = 1, doAllowPause = 2, doInteractive = 4 };

struct TDaemonDef {
  std::string DaemonClassName;  // the registered module class it runs
  std::string Name;             // named in "Failed to start daemon %s : %s"
  std::string DisplayName;      // named in the status reports
  std::string Description;
  int Options = doAllowStop;
  bool Enabled = true;  // only enabled definitions are installed, uninstalled or run
};

class TCustomDaemonMapper {
 public:
  virtual ~TCustomDaemonMapper() = default;
  std::vector<TDaemonDef> DaemonDefs;
  std::function<void(TCustomDaemonMapper* Sender)> OnRun, OnInstall, OnUnInstall;
};

using TDaemonFactory = std::function<std::unique_ptr<TDaemon>(TDaemonApplication&)>;
using TDaemonMapperFactory = std::function<std::unique_ptr<TCustomDaemonMapper>()>;

// Registration, done once at program start before the host runs.
void RegisterDaemonClass(const std::string& class_name, TDaemonFactory factory);
void RegisterDaemonMapper(TDaemonMapperFactory factory);

// The registered factory of `class_name`, or nullptr.
const TDaemonFactory* FindDaemonClass(const std::string& class_name);
const TDaemonMapperFactory* RegisteredDaemonMapper();

}  // namespace vireod
