// The module's own options: -p <port>, -c <file>, -l <level>, -h.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vireod {

struct TCommandLineSettings {
  uint16_t Port = 0;
  uint8_t LogLevel = 0;
  std::string ConfigFileName;  // not reset by the parser
};

// Applies the options of `args` (args[0] is the program path) to `settings`
// after resetting Port to 43 and LogLevel to 2. The last argument is never
// read as an option: it is the command word. Returns false when the service
// is to stop: a bad -p or -l value, or -h (after writing the usage text to
// `out`). Options applied before a failure keep their values.
bool ParseCommandLine(const std::vector<std::string>& args, TCommandLineSettings& settings,
                      std::ostream& out);

// The usage text for a program whose file name is `program_file_name`.
std::string UsageText(std::string_view program_file_name);

}  // namespace vireod
