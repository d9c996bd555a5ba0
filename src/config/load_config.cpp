/*
 * Reads the daemon's settings and listening addresses from one INI section. Nothing of the
 * caller's is touched until the file has loaded, and the port is read before the addresses because
 * each binding takes it.
 */
#include "config/load_config.h"

#include <unistd.h>

#include "config/bind_list.h"
#include "config/ini_file.h"
#include "config/replace_all.h"

namespace vireod {

constexpr int kDefaultListenQueue = 4096;

bool FileIsReadable(const std::string& path) {
  // access judges by the real user ID, not the effective one, and the answer may be out of date by
  // the time the file is opened.
  return !path.empty() && access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK) == 0;
}

bool LoadConfig(const std::string& path, uint16_t default_port, TDaemonSettings& settings,
                std::vector<TIdSocketHandle>& bindings) {
  if (!FileIsReadable(path)) return false;
  const TIniFile ini = TIniFile::Load(path);

  bindings.clear();
  const auto port = static_cast<uint16_t>(
      static_cast<uint32_t>(ini.ReadInteger("Daemon", "Port", default_port)));
  const std::string bind = ReplaceAll(ini.ReadString("Daemon", "Bind", ""), " ", "");
  if (bind.empty()) {
    bindings.push_back({"0.0.0.0", port});
  } else {
    for (std::string& item : SplitBindList(bind)) bindings.push_back({std::move(item), port});
  }

  settings.UseMySQL = ini.ReadBool("Daemon", "UseMySQL", false);
  settings.MySQLHost = ini.ReadString("Daemon", "MySQLDB", "localhost");
  settings.MySQLDatabase = ini.ReadString("Daemon", "MySQLScheme", "whois");
  settings.MySQLUser = ini.ReadString("Daemon", "MySQLUser", "whois");
  settings.MySQLPassword = ini.ReadString("Daemon", "MySQLPwd", "");
  settings.ListenQueue = ini.ReadInteger("Daemon", "ListenQueue", kDefaultListenQueue);
  // A zero or negative number written in the file ends up at the default too, not just an absent
  // key.
  if (settings.ListenQueue <= 0) settings.ListenQueue = kDefaultListenQueue;
  return true;
}

}  // namespace vireod
