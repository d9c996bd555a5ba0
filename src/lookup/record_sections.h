// What `vireod -t` reports about the record sections of the configuration
// file: keys no record has, keys given twice, sections given twice. A start
// accepts all of them, so they are warnings. Pure function; thread safe.
#pragma once

#include <vector>

#include "config/ini_file.h"
#include "config/settings.h"

namespace vireod {

// Appends, for every section but [Daemon] and one taken for a slip of it
// (MisnamedDaemonKey):
//  - a section whose name an earlier section has (ASCII case ignored): only
//    the first is read;
//  - a key that is no record key, naming the one it is probably a slip of
//    ('aCity' for 'arCity'), and a name server beyond ns10;
//  - a key given again in its section: the first counts.
// A second [Daemon] section is reported too: only the first is read.
void ReportRecordSections(const IniFile& ini, std::vector<ConfigProblem>* problems);

}  // namespace vireod
