#include "config/command_line.h"

#include "common/program_name.h"
#include "config/whole_number.h"

namespace vireod {

namespace {

// Calls `use` with every value of -c, as ParseCommandLine walks the
// arguments: options take the next argument as their value, and the last
// argument is never an option. Stops at -h, as the parser does.
template <class Args, class Use>
void ForEachConfigPath(Args& args, Use use) {
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-p" || args[i] == "-l") {
      ++i;
    } else if (args[i] == "-c") {
      use(args[++i]);
    } else if (args[i] == "-h") {
      return;
    }
  }
}

}  // namespace

std::vector<std::string> WithAbsoluteConfigPath(std::vector<std::string> args,
                                                const std::string& directory) {
  ForEachConfigPath(args, [&](std::string& path) {
    if (!path.empty() && path[0] != '/') path = directory + "/" + path;
  });
  return args;
}

std::string ConfigPathOf(const std::vector<std::string>& args) {
  std::string config_path(kDefaultConfigPath);
  ForEachConfigPath(args, [&](const std::string& path) { config_path = path; });
  return config_path;
}

std::string ProgramFileName(const std::vector<std::string>& args) {
  std::string path = ProgramPath();
  if (path.empty() && !args.empty()) path = args[0];
  return std::string(BaseName(path));
}

std::string UsageText(std::string_view program_file_name) {
  std::string text = "Usage: ";
  text += program_file_name;
  text +=
      " [options] <command>\n"
      "  Commands:\n"
      "    install   - installs daemon\n"
      "    run       - run daemon instance\n"
      "    uninstall - remove daemon\n"
      "\n"
      "  Options:\n"
      "    -h        - Show this help\n"
      "    -l <lev>  - Set log level from 0 to 3, default 2\n"
      "    -c <file> - Set config file, default is /etc/vireod.conf\n"
      "    -p <port> - Set daemon listening port, default 43\n";
  return text;
}

bool ParseCommandLine(const std::vector<std::string>& args, Settings& settings, std::ostream& out,
                      std::string* error) {
  const auto bad = [&](const std::string& option, const std::string& value, const char* rule) {
    if (error != nullptr) *error = "bad value for " + option + ": '" + value + "' (" + rule + ")";
    return false;
  };
  settings.port = kDefaultPort;
  settings.port_option.reset();
  settings.log_level = kDefaultLogLevel;
  // i + 1 < size: the last argument is the command word, so every option
  // examined here has a following argument to take as its value.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-p") {
      const auto value = ParseWholeNumber(args[i + 1]);
      if (!value) return bad(arg, args[i + 1], "a whole number");
      settings.port = static_cast<uint16_t>(static_cast<uint32_t>(*value));
      settings.port_option = *value;
      ++i;
    } else if (arg == "-c") {
      settings.config_path = args[i + 1];
      ++i;
    } else if (arg == "-l") {
      const auto value = ParseWholeNumber(args[i + 1]);
      if (!value || *value < 0 || *value > 3) return bad(arg, args[i + 1], "0 to 3");
      settings.log_level = static_cast<uint8_t>(*value);
      ++i;
    } else if (arg == "-h") {
      out << UsageText(ProgramFileName(args)) << std::flush;
      return false;
    }
  }
  return true;
}

}  // namespace vireod
