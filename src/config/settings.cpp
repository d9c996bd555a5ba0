#include "config/settings.h"

#include <errno.h>
#include <unistd.h>

#include "common/errno_text.h"
#include "common/text.h"
#include "config/bind_list.h"
#include "config/file_text.h"
#include "config/ini_file.h"

namespace vireod {

bool FileIsReadable(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK) == 0;
}

bool LoadDaemonSection(Settings& settings, std::string* error) {
  if (!FileIsReadable(settings.config_path)) {
    *error = settings.config_path.empty() ? "No such file or directory" : ErrnoText(errno);
    return false;
  }
  std::string text;
  if (!ReadFileText(settings.config_path, kDefaultMaxConfigSize, &text, error)) return false;
  const IniFile ini = IniFile::Parse(std::move(text));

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
  settings.mysql_connections = ini.ReadInteger("Daemon", "MySQLConnections", 1);
  if (settings.mysql_connections < 1) settings.mysql_connections = 1;
  settings.idn_lookup = ini.ReadBool("Daemon", "IdnLookup", false);
  settings.listen_queue = ini.ReadInteger("Daemon", "ListenQueue", kDefaultListenQueue);
  if (settings.listen_queue <= 0) settings.listen_queue = kDefaultListenQueue;
  // A negative count or time makes no sense: it keeps the default.
  const auto read_count = [&ini](std::string_view key, int fallback) {
    const int32_t value = ini.ReadInteger("Daemon", key, fallback);
    return value < 0 ? fallback : value;
  };
  settings.timeout = read_count("Timeout", kDefaultTimeout);
  settings.max_connections = read_count("MaxConnections", 0);
  settings.max_connections_per_ip = read_count("MaxConnectionsPerIP", kDefaultMaxConnectionsPerIp);
  settings.rate_limit = read_count("RateLimit", 0);
  const int32_t max_config_size = ini.ReadInteger("Daemon", "MaxConfigSize", 0);
  settings.max_config_size =
      max_config_size > 0 ? static_cast<size_t>(max_config_size) : kDefaultMaxConfigSize;
  return true;
}

}  // namespace vireod
