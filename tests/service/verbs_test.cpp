/*
 * Checks, with two tables and one single case, how one argument is matched against an option's
 * letter and word, and how a whole argument list is reduced to one run mode.
 */
#include "service/verbs.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

TEST(VerbsTest, OptionMatching) {
  // A double dash may carry a value after '=', a single dash may not: --run=yes matches, -run=yes
  // does not. Letters cannot be bundled, and case counts.
  const struct {
    const char* param;
    bool matches;  // as letter r, word run
  } cases[] = {
      {"-r", true},    {"-run", true}, {"--r", true},       {"--run", true},   {"--run=yes", true},
      {"--r=", true},  {"run", false}, {"-R", false},       {"-RUN", false},   {"/run", false},
      {"/RUN", false}, {"-ri", false}, {"-run=yes", false}, {"--runx", false}, {"---run", false},
      {"-", false},    {"--", false},  {"", false},         {"-r ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesOption(c.param, 'r', "run"), c.matches) << c.param;
}

TEST(VerbsTest, VerbSelection) {
  using M = RunMode;
  // With several verbs the rank decides, not the position: check beats install, install beats
  // uninstall, uninstall beats run. The slash form holds for install and uninstall in any case,
  // but not for run.
  const struct {
    std::vector<std::string> args;
    M mode;
  } cases[] = {
      {{}, M::kUnknown},
      {{"-h"}, M::kUnknown},
      {{"-b"}, M::kUnknown},
      {{"run"}, M::kUnknown},
      {{"-R"}, M::kUnknown},
      {{"/RUN"}, M::kUnknown},
      {{"-r"}, M::kRun},
      {{"-p", "4343", "-r"}, M::kRun},
      {{"--run=yes"}, M::kRun},
      {{"-i", "-r"}, M::kInstall},
      {{"-r", "-i"}, M::kInstall},
      {{"-u", "-i"}, M::kInstall},
      {{"-r", "-u"}, M::kUninstall},
      {{"/Uninstall"}, M::kUninstall},
      {{"/INSTALL"}, M::kInstall},
      {{"--install"}, M::kInstall},
      {{"-ri"}, M::kUnknown},
      {{"install"}, M::kUnknown},
      {{"-t"}, M::kCheck},
      {{"-t", "-c", "x.conf"}, M::kCheck},
      {{"-c", "x.conf", "--test"}, M::kCheck},
      {{"-t", "-r"}, M::kCheck},
      {{"-i", "-t"}, M::kCheck},
      {{"-T"}, M::kUnknown},
      {{"--help"}, M::kUnknown},
      {{"--version"}, M::kUnknown},
  };
  for (const auto& c : cases) {
    // The rows leave out the program name, which FindVerb expects as the first element.
    std::vector<std::string> args{"vireod"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(FindVerb(args), c.mode) << label;
  }
}

// The -r stands in the program name's place here, so it must not count.
TEST(VerbsTest, ProgramNameIsNoVerb) { EXPECT_EQ(FindVerb({"-r"}), RunMode::kUnknown); }

}  // namespace
}  // namespace vireod
