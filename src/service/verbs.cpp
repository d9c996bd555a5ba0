#include "service/verbs.h"

#include "common/text.h"

namespace vireod {
namespace {

bool HasSlashVerb(const std::vector<std::string>& args, std::string_view word) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view param = args[i];
    if (!param.empty() && param[0] == '/' && EqualsIgnoringAsciiCase(param.substr(1), word))
      return true;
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

RunMode FindVerb(const std::vector<std::string>& args) {
  if (HasOption(args, 't', "test")) return RunMode::kCheck;
  if (HasOption(args, 'i', "install") || HasSlashVerb(args, "install")) return RunMode::kInstall;
  if (HasOption(args, 'u', "uninstall") || HasSlashVerb(args, "uninstall"))
    return RunMode::kUninstall;
  if (HasOption(args, 'r', "run")) return RunMode::kRun;
  return RunMode::kUnknown;
}

}  // namespace vireod
