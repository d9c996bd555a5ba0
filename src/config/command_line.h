// The service's own options: -p <port>, -c <file>, -l <level>, -h.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace vireod {

// Applies the options of `args` (args[0] is the program path) to `settings`
// after resetting its port to 43 and its log level to 2; the configuration
// path is not reset. The last argument is never read as an option: it is the
// command word. Returns false when the service is to stop: a bad -p or -l
// value (*error says which), or -h (after writing the usage text to `out`;
// *error is left empty). Options applied before a failure keep their values.
bool ParseCommandLine(const std::vector<std::string>& args, Settings& settings, std::ostream& out,
                      std::string* error = nullptr);

// `args` with every relative value of -c, as ParseCommandLine would take
// it, made absolute against `directory`: for a service that is about to
// leave its working directory.
std::vector<std::string> WithAbsoluteConfigPath(std::vector<std::string> args,
                                                const std::string& directory);

// The configuration file `args` name, as ParseCommandLine would take it:
// the value of the last -c, or the default.
std::string ConfigPathOf(const std::vector<std::string>& args);

// The file name of the running program ("vireod"); args[0]'s when the
// executable's path cannot be read.
std::string ProgramFileName(const std::vector<std::string>& args);

// The usage text for a program whose file name is `program_file_name`.
std::string UsageText(std::string_view program_file_name);

}  // namespace vireod
