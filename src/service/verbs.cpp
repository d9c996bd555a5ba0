#include "service/verbs.h"

#include <strings.h>

namespace vireod {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasSlashVerb(const std::vector<std::string>& args, std::string_view word) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view param = args[i];
    if (!param.empty() && param[0] == '/' && EqualsIgnoringCase(param.substr(1), word)) return true;
  }
  return false;
}

}  // namespace

bool MatchesOption(std::string_view param, char letter, std::string_view word) {
  const std::string_view letter_text(&letter, 1);
  if (param.starts_with("--")) {
    std::string_view name = param.substr(2);
    name = name.substr(0, name.find('='));
    return name == letter_text || name == word;
  }
  if (param.starts_with("-")) {
    std::string_view name = param.substr(1);
    return name == letter_text || name == word;
  }
  return false;
}

bool HasOption(const std::vector<std::string>& args, char letter, std::string_view word) {
  for (size_t i = 1; i < args.size(); ++i)
    if (MatchesOption(args[i], letter, word)) return true;
  return false;
}

TDaemonRunMode FindVerb(const std::vector<std::string>& args) {
  if (HasOption(args, 'i', "install") || HasSlashVerb(args, "install"))
    return TDaemonRunMode::drmInstall;
  if (HasOption(args, 'u', "uninstall") || HasSlashVerb(args, "uninstall"))
    return TDaemonRunMode::drmUninstall;
  if (HasOption(args, 'r', "run")) return TDaemonRunMode::drmRun;
  return TDaemonRunMode::drmUnknown;
}

}  // namespace vireod
