// The service host: reads the verb, runs the WHOIS service in the
// foreground or detached, reports its status in the log, waits for a stop
// signal and tears it down.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vireod {

// Blocks SIGQUIT, SIGTERM and SIGINT in the calling thread. Called first
// thing in main, before any thread exists, so every thread inherits the mask
// and a stop signal stays pending until the host waits for it: none can be
// lost, whenever it arrives.
void BlockStopSignals();

// Runs the program for `args` (as main received them); error reports that
// cannot go to the log go to `out`. Returns the exit status.
int RunHost(const std::vector<std::string>& args, std::ostream& out);

}  // namespace vireod
