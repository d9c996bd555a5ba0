#include "service/vireod.h"

#include <iostream>

#include "config/command_line.h"
#include "config/load_config.h"
#include "lookup/lookup_key.h"
#include "lookup/reply.h"
#include "service/daemon_app.h"

namespace vireod {

std::string ConfigFileName = "/etc/vireod.conf";

Tvireod::Tvireod(TDaemonApplication& application) : TDaemon(application) {
  OnStart = [this](TDaemon* sender, bool& ok) { DataModuleStart(sender, ok); };
  OnStop = [this](TDaemon* sender, bool& ok) { DataModuleStop(sender, ok); };
  OnExecute = [this](TDaemon* sender) { DataModuleExecute(sender); };

  EventLog.Identification = "vireod";
  EventLog.OnGetCustomCategory = [this](TEventLog* sender, uint16_t& code) {
    EventLogGetCustomCategory(sender, code);
  };

  IdWhoIsServer.ReuseSocket = true;
  IdWhoIsServer.OnBeforeBind = [this](TIdSocketHandle& handle) { IdWhoIsServerBeforeBind(handle); };
  IdWhoIsServer.OnAfterBind = [this](TIdWhoIsServer* sender) { IdWhoIsServerAfterBind(sender); };
  IdWhoIsServer.OnConnect = [this](TIdContext& context) { IdWhoIsServerConnect(context); };
  IdWhoIsServer.OnException = [this](TIdContext& context, const std::exception& error) {
    IdWhoIsServerException(context, error);
  };
  IdWhoIsServer.OnStatus = [this](TIdWhoIsServer* sender, TIdWhoIsServer::TIdStatus status,
                                  const std::string& text) {
    IdWhoIsServerStatus(sender, status, text);
  };
}

Tvireod::~Tvireod() {
  IdWhoIsServer.SetActive(false);
  EventLog.SetActive(false);
  MutexLock lock(MySQLConnectionLock);
  if (MySQLConnection != nullptr) mysql_close(MySQLConnection);
  MySQLConnection = nullptr;
}

void Tvireod::DataModuleExecute(TDaemon*) {}

void Tvireod::EventLogGetCustomCategory(TEventLog*, uint16_t&) {}

void Tvireod::IdWhoIsServerStatus(TIdWhoIsServer*, TIdWhoIsServer::TIdStatus, const std::string&) {}

bool Tvireod::ParseCommandLine() {
  TCommandLineSettings settings{Port, LogLevel, ConfigFileName};
  const bool ok = vireod::ParseCommandLine(Application.Params(), settings, std::cout);
  Port = settings.Port;
  LogLevel = settings.LogLevel;
  ConfigFileName = settings.ConfigFileName;
  return ok;
}

bool Tvireod::LoadConfig() {
  TDaemonSettings settings;
  if (!vireod::LoadConfig(ConfigFileName, Port, settings, IdWhoIsServer.Bindings)) return false;
  UseMySQL = settings.UseMySQL;
  MySQLHost = settings.MySQLHost;
  MySQLDatabase = settings.MySQLDatabase;
  MySQLUser = settings.MySQLUser;
  MySQLPassword = settings.MySQLPassword;
  IdWhoIsServer.ListenQueue = settings.ListenQueue;
  return true;
}

void Tvireod::IdWhoIsServerBeforeBind(TIdSocketHandle&) {
  if (LogLevel < 1) return;
  // Every call lists the whole binding list, not only the entry being bound.
  EventLog.Info("Bind interfaces:");
  for (const TIdSocketHandle& binding : IdWhoIsServer.Bindings)
    EventLog.Info(binding.IP + ":" + std::to_string(binding.Port));
}

void Tvireod::IdWhoIsServerAfterBind(TIdWhoIsServer*) {
  if (LogLevel >= 1) EventLog.Info("Start listen");
}

void Tvireod::IdWhoIsServerConnect(TIdContext& AContext) {
  // The server's port, not the client's: which service the client reached.
  EventLog.Debug("Client connected " + AContext.PeerIP() + ":" +
                 std::to_string(AContext.Binding().Port));
}

void Tvireod::IdWhoIsServerException(TIdContext&, const std::exception& AException) {
  EventLog.Error(AException.what());
}

void Tvireod::IdWhoIsServerCommandLookup(TIdContext&, const std::string& ALookup,
                                         std::string& VResponse) {
  const std::string key = MakeLookupKey(ALookup);
  // Appended, not formatted: the key is client text and may hold NUL bytes.
  EventLog.Debug("Requested domain " + key);
  const std::optional<Record> record = FindRecord(key);
  VResponse = record ? ComposeReply(*record) : std::string(kNotFound);
}

std::optional<Record> Tvireod::FindRecord(std::string_view key) {
  if (UseMySQL) {
    Record record;
    TDatabaseOutcome outcome;
    {
      MutexLock lock(MySQLConnectionLock);
      outcome = FindWhoisRow(&MySQLConnection, Login(), key, &record);
    }
    switch (outcome) {
      case TDatabaseOutcome::kFound:
        return record;
      case TDatabaseOutcome::kConnectFailed:
        if (LogLevel >= 2)
          EventLog.Logf(etWarning, "Can't connect to database %s as user %s", MySQLHost.c_str(),
                        MySQLUser.c_str());
        break;
      case TDatabaseOutcome::kQueryFailed:
        if (LogLevel >= 2) EventLog.Warning("Can't execute SELECT query form `whois` table");
        break;
      case TDatabaseOutcome::kNoRecord:
        break;
    }
  }
  return config_file_store_.Find(ConfigFileName, key);
}

}  // namespace vireod
