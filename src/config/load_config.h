// LoadConfig: the Daemon section of the configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "listener/socket_handle.h"

namespace vireod {

struct TDaemonSettings {
  bool UseMySQL = false;
  std::string MySQLHost;
  std::string MySQLDatabase;
  std::string MySQLUser;
  std::string MySQLPassword;
  // Backlog of every listening socket (key ListenQueue; the kernel caps it).
  int ListenQueue = 0;
};

// Reads section Daemon of `path` into `settings` and rebuilds `bindings`:
// one entry per item of Bind (spaces removed), or 0.0.0.0 when Bind is
// empty, every entry at the port of key Port (low 16 bits), which defaults
// to `default_port`.
//
// Returns false, changing nothing, when the file is missing or the process
// may not read it (an empty path counts as missing). Throws
// EConfigReadError when the file passes those tests but cannot be read.
bool LoadConfig(const std::string& path, uint16_t default_port, TDaemonSettings& settings,
                std::vector<TIdSocketHandle>& bindings);

// True when `path` names an existing file the process may read.
bool FileIsReadable(const std::string& path);

}  // namespace vireod
