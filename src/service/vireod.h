// Tvireod: the service module. Owns the event log and the WHOIS listener,
// keeps the settings of the command line and the configuration file, and the
// one database connection the lookups share.
//
// Settings are written only by the start sequence, before the listener is
// activated, and read without a lock afterwards. MySQLConnection is shared
// by every connection thread and used only under MySQLConnectionLock.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "listener/whois_server.h"
#include "logging/event_log.h"
#include "lookup/database_store.h"
#include "lookup/file_store.h"
#include "lookup/record.h"
#include "service/daemon.h"

namespace vireod {

// Path of the configuration file: "/etc/vireod.conf" until -c changes it.
extern std::string ConfigFileName;

class Tvireod : public TDaemon {
 public:
  // Builds the module as its description has it: both components inactive,
  // the binding list empty, every setting zero or empty, the handlers wired
  // to their events (all but the lookup, which the start assigns).
  explicit Tvireod(TDaemonApplication& application);
  // The listener goes down first: the connections it ends still log.
  ~Tvireod() override;

  // Components.
  TEventLog EventLog;
  TIdWhoIsServer IdWhoIsServer;

  // Settings.
  uint16_t Port = 0;
  uint8_t LogLevel = 0;
  bool UseMySQL = false;
  std::string MySQLHost;
  std::string MySQLDatabase;
  std::string MySQLUser;
  std::string MySQLPassword;  // only ever passed to the client library

  Mutex MySQLConnectionLock;
  MYSQL* MySQLConnection GUARDED_BY(MySQLConnectionLock) = nullptr;

  // Handlers.
  void DataModuleStart(TDaemon* Sender, bool& OK);
  void DataModuleStop(TDaemon* Sender, bool& OK);
  void DataModuleExecute(TDaemon* Sender);
  void EventLogGetCustomCategory(TEventLog* Sender, uint16_t& Code);
  void IdWhoIsServerBeforeBind(TIdSocketHandle& AHandle);
  void IdWhoIsServerAfterBind(TIdWhoIsServer* Sender);
  void IdWhoIsServerConnect(TIdContext& AContext);
  void IdWhoIsServerException(TIdContext& AContext, const std::exception& AException);
  void IdWhoIsServerStatus(TIdWhoIsServer* ASender, TIdWhoIsServer::TIdStatus AStatus,
                           const std::string& AStatusText);
  void IdWhoIsServerCommandLookup(TIdContext& AContext, const std::string& ALookup,
                                  std::string& VResponse);

  // Start-time steps; false stops the service.
  bool ParseCommandLine();
  bool LoadConfig();

  // The record of a lookup key: the whois table first (when UseMySQL), then
  // the configuration file. Logs the database warnings.
  std::optional<Record> FindRecord(std::string_view key) EXCLUDES(MySQLConnectionLock);

 private:
  void RunStartSequence();
  TMySQLLogin Login() const { return {MySQLHost, MySQLUser, MySQLPassword, MySQLDatabase}; }

  TConfigFileStore config_file_store_;
};

// Registers TVireodMapper and Tvireod with the host.
void RegisterVireod();

}  // namespace vireod
