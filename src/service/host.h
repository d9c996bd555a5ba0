// The service host: reads the verb, checks a configuration (-t) or runs
// the WHOIS service in the foreground or detached, reports its status in
// the log and to systemd, waits for a stop signal and tears it down.
//
// Called once, on main's thread, which it keeps for the signals.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vireod {

// Blocks SIGQUIT, SIGTERM, SIGINT and SIGHUP in the calling thread. Called
// first thing in main, before any thread exists, so every thread inherits
// the mask and such a signal stays pending until the host waits for it:
// none can be lost, whenever it arrives.
void BlockHandledSignals();

// Runs the program for `args` (as main received them); the usage text, the
// version and error reports that cannot go to the log go to `out`, why a
// start failed and the configuration check's findings to `err`. Returns the
// exit status: 0 after a normal end (a stop signal, the usage text, the
// version, install, uninstall, a configuration a start would accept), 1
// when the start failed or the check found an error, 2 when the command
// line does not say what to do or the host failed otherwise.
int RunHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vireod
