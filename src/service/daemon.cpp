/*
 * Raises a module's events and keeps the two registries from which the host makes its mapper and
 * modules. Registration fills function-local statics, and the lookups hand out pointers into them,
 * null when nothing is there. Nothing here locks, so registering must be over before other threads
 * look anything up.
 */
#include "service/daemon.h"

#include <map>

namespace vireod {
namespace {

// Written only by the registrations at program start, on the main thread.
std::map<std::string, TDaemonFactory>& DaemonClasses() {
  // Built on first call, so registrations from static initialisers elsewhere work in whichever
  // order they run.
  static std::map<std::string, TDaemonFactory> classes;
  return classes;
}

TDaemonMapperFactory& DaemonMapperFactory() {
  static TDaemonMapperFactory factory;
  return factory;
}

bool RaiseOK(const TDaemon::TDaemonOKEvent& event, TDaemon* sender) {
  // Stands when the event is empty or its handler leaves OK alone; the handler gets it by
  // reference and can refuse with false.
  bool ok = true;
  if (event) event(sender, ok);
  return ok;
}

void Raise(const TDaemon::TDaemonEvent& event, TDaemon* sender) {
  if (event) event(sender);
}

}  // namespace

std::string_view StatusName(TCurrentStatus status) {
  switch (status) {
    case csStopped:
      return "Stopped";
    case csStartPending:
      return "Start Pending";
    case csStopPending:
      return "Stop Pending";
    case csRunning:
      return "Running";
    case csContinuePending:
      return "Continue Pending";
    case csPausePending:
      return "Pause Pending";
    case csPaused:
      return "Paused";
  }
  return "Unknown";
}

bool TDaemon::Start() { return RaiseOK(OnStart, this); }
bool TDaemon::Stop() { return RaiseOK(OnStop, this); }

bool TDaemon::Execute() {
  Raise(OnExecute, this);
  return static_cast<bool>(OnExecute);
}

bool TDaemon::ShutDown() {
  Raise(OnShutDown, this);
  return true;
}

bool TDaemon::Install() {
  Raise(BeforeInstall, this);
  Raise(AfterInstall, this);
  return true;
}

bool TDaemon::UnInstall() {
  Raise(BeforeUnInstall, this);
  Raise(AfterUnInstall, this);
  return true;
}

void RegisterDaemonClass(const std::string& class_name, TDaemonFactory factory) {
  // A second registration under the same name replaces the first.
  DaemonClasses()[class_name] = std::move(factory);
}

void RegisterDaemonMapper(TDaemonMapperFactory factory) { DaemonMapperFactory() = std::move(factory); }

const TDaemonFactory* FindDaemonClass(const std::string& class_name) {
  auto it = DaemonClasses().find(class_name);
  return it == DaemonClasses().end() ? nullptr : &it->second;
}

const TDaemonMapperFactory* RegisteredDaemonMapper() {
  // An empty std::function tests false, so an unset factory gives nullptr.
  return DaemonMapperFactory() ? &DaemonMapperFactory() : nullptr;
}

}  // namespace vireod
