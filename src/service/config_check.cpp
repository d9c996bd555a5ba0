/*
 * Runs the daemon section's loader in its checking mode, adds what the record sections show, and
 * prints the findings in line order. The exit status comes from the loader alone; record problems
 * are printed but leave it unchanged.
 */
#include "service/config_check.h"

#include <algorithm>

#include "config/command_line.h"
#include "config/file_text.h"
#include "config/ini_file.h"
#include "config/settings.h"
#include "lookup/record_sections.h"

namespace vireod {

int CheckConfiguration(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string program = ProgramFileName(args);
  Settings settings;
  std::string error;
  if (!ParseCommandLine(args, settings, out, &error)) {
    if (error.empty()) return 0;  // -h
    err << program << ": " << error << std::endl;
    return 1;
  }
  std::vector<ConfigProblem> problems;
  const bool accepted = LoadDaemonSection(settings, &error, &problems, LoadPurpose::kCheck);
  // The records as lookups read them: what a start accepts, yet rarely meant.
  std::string text, unread;
  // An error from the loader means the file could not be read, so a second attempt is skipped.
  if (error.empty() && ReadFileText(settings.config_path, kDefaultMaxConfigSize, &text, &unread)) {
    ReportRecordSections(IniFile::Parse(std::move(text)), &problems);
    std::stable_sort(
        problems.begin(), problems.end(),
        [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
  }
  for (const ConfigProblem& problem : problems)
    err << program << ": " << ProblemText(settings.config_path, problem) << '\n';
  if (!error.empty())
    err << program << ": cannot read " << settings.config_path << ": " << error << '\n';
  err << std::flush;
  return accepted ? 0 : 1;
}

}  // namespace vireod
