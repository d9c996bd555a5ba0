// How the service host reads its verbs from the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vireod {

// True when `param` is "-L", "-W", "--L" or "--W", optionally followed (in
// the "--" forms) by "=" and any text. Letter case matters.
bool MatchesOption(std::string_view param, char letter, std::string_view word);

// True when any of args[1..] matches the option.
bool HasOption(const std::vector<std::string>& args, char letter, std::string_view word);

enum class RunMode { kUnknown, kCheck, kInstall, kUninstall, kRun };

// The verb of a command line: check (-t), else install, else uninstall,
// else run, whichever is present first in that order; check wins because
// it changes nothing. install and uninstall also accept "/install" and
// "/uninstall" in any letter case.
RunMode FindVerb(const std::vector<std::string>& args);

}  // namespace vireod
