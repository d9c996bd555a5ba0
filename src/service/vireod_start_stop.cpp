// The module's start and stop sequences.
#include "service/daemon_app.h"
#include "service/vireod.h"

namespace vireod {

void Tvireod::DataModuleStart(TDaemon*, bool&) {
  try {
    RunStartSequence();
  } catch (...) {
    // An error that escapes the start (say, a configuration path that is a
    // directory: it passes the access tests and then cannot be read) would
    // leave a process that neither serves nor exits. Stop as for a missing file.
    Stop();
  }
}

void Tvireod::RunStartSequence() {
  if (!ParseCommandLine()) {
    Stop();
    return;
  }
  EventLog.SetActive(true);
  if (LogLevel >= 1) EventLog.Info("Start");

  if (!LoadConfig()) {
    Stop();
    return;
  }

  if (UseMySQL) {
    MYSQL* handle = mysql_init(nullptr);
    MYSQL* connected = ConnectWhoisDatabase(handle, Login());
    if (connected == nullptr) {
      if (handle != nullptr) mysql_close(handle);
      if (LogLevel >= 2)
        EventLog.Logf(etWarning, "Can't connect to database %s as user %s", MySQLHost.c_str(),
                      MySQLUser.c_str());
      Stop();
      return;
    }
    MutexLock lock(MySQLConnectionLock);
    MySQLConnection = connected;
  }

  try {
    IdWhoIsServer.OnCommandLookup = [this](TIdContext& context, const std::string& lookup,
                                           std::string& response) {
      IdWhoIsServerCommandLookup(context, lookup, response);
    };
    IdWhoIsServer.SetActive(true);
  } catch (...) {
    // The error's own text is not logged; the bind messages already show
    // which entry failed.
    if (LogLevel >= 3) EventLog.Error("Fail to bind socket");
    Stop();
  }
}

void Tvireod::DataModuleStop(TDaemon*, bool&) {
  try {
    if (LogLevel >= 1) EventLog.Info("Stop");
  } catch (...) {
    // A log that cannot be opened must not keep the service from stopping.
  }
  // The listener goes down while the log is still open: the connections it
  // ends report through the log.
  IdWhoIsServer.SetActive(false);
  EventLog.SetActive(false);
  Application.Terminate();
}

}  // namespace vireod
