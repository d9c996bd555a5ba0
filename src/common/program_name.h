// Names derived from the running executable: the file name shown in the
// usage text, the identification of a log without one, and the default log
// file name.
#pragma once

#include <string>
#include <string_view>

namespace vireod {

// Path of the running executable as the kernel reports it (/proc/self/exe,
// links resolved); empty when it cannot be read.
std::string ProgramPath();

// The last component of `path`, after its last '/' or '\'.
std::string_view BaseName(std::string_view path);

// `file_name` without its extension: everything from its last '.' removed.
std::string_view StripExtension(std::string_view file_name);

// The log file for a program file name: its extension replaced by ".log",
// or ".log" appended when it has none ("vireod.bin" and "vireod" both give
// "vireod.log"; an empty name gives ".log").
std::string LogFileNameFor(std::string_view file_name);

}  // namespace vireod
