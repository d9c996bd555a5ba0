#include "config/settings.h"

#include <unistd.h>

#include "common/text.h"
#include "config/bind_list.h"
#include "config/ini_file.h"

namespace vireod {

bool FileIsReadable(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK) == 0;
}

bool LoadDaemonSection(Settings& settings) {
  if (!FileIsReadable(settings.config_path)) return false;
  const IniFile ini = IniFile::Load(settings.config_path);

  const auto port = static_cast<uint16_t>(
      static_cast<uint32_t>(ini.ReadInteger("Daemon", "Port", settings.port)));
  const std::string bind = ReplaceAll(ini.ReadString("Daemon", "Bind", ""), " ", "");
  settings.bindings.clear();
  if (bind.empty()) {
    settings.bindings.push_back({"0.0.0.0", port});
  } else {
    for (std::string& item : SplitBindList(bind))
      settings.bindings.push_back({std::move(item), port});
  }

  settings.use_mysql = ini.ReadBool("Daemon", "UseMySQL", false);
  settings.mysql_host = ini.ReadString("Daemon", "MySQLDB", "localhost");
  settings.mysql_database = ini.ReadString("Daemon", "MySQLScheme", "whois");
  settings.mysql_user = ini.ReadString("Daemon", "MySQLUser", "whois");
  settings.mysql_password = ini.ReadString("Daemon", "MySQLPwd", "");
  settings.listen_queue = ini.ReadInteger("Daemon", "ListenQueue", kDefaultListenQueue);
  if (settings.listen_queue <= 0) settings.listen_queue = kDefaultListenQueue;
  return true;
}

}  // namespace vireod
