// vireod -t: the configuration file read as a start reads it, with every
// warning and error reported, and nothing bound, connected, logged or
// written.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vireod {

// Checks the file the command line `args` names (-c, or the default).
// Problems go to `err` as "vireod: FILE:LINE: warning|error: ...", those of
// the record sections (ReportRecordSections) among them, a file
// that cannot be read as "vireod: cannot read FILE: reason", a bad option
// value as a start reports it; -h writes the usage text to `out`. Returns
// the exit status: 0 when a start would accept the file (warnings or not)
// or after the usage text, 1 when not, and 1 too for a section meant as
// [Daemon] ([Deamon] with Daemon keys), which a start takes for a record.
int CheckConfiguration(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vireod
