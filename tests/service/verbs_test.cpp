#include "service/verbs.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

TEST(VerbsTest, OptionMatching) {
  const struct {
    const char* param;
    bool matches;  // as letter r, word run
  } cases[] = {
      {"-r", true},       {"-run", true},     {"--r", true},     {"--run", true},
      {"--run=yes", true}, {"--r=", true},    {"run", false},    {"-R", false},
      {"-RUN", false},    {"/run", false},    {"/RUN", false},   {"-ri", false},
      {"-run=yes", false}, {"--runx", false}, {"---run", false}, {"-", false},
      {"--", false},      {"", false},        {"-r ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesOption(c.param, 'r', "run"), c.matches) << c.param;
}

TEST(VerbsTest, VerbSelection) {
  using M = TDaemonRunMode;
  const struct {
    std::vector<std::string> args;
    M mode;
  } cases[] = {
      {{}, M::drmUnknown},
      {{"-h"}, M::drmUnknown},
      {{"-b"}, M::drmUnknown},
      {{"run"}, M::drmUnknown},
      {{"-R"}, M::drmUnknown},
      {{"/RUN"}, M::drmUnknown},
      {{"-r"}, M::drmRun},
      {{"-p", "4343", "-r"}, M::drmRun},
      {{"--run=yes"}, M::drmRun},
      {{"-i", "-r"}, M::drmInstall},
      {{"-r", "-i"}, M::drmInstall},
      {{"-u", "-i"}, M::drmInstall},
      {{"-r", "-u"}, M::drmUninstall},
      {{"/Uninstall"}, M::drmUninstall},
      {{"/INSTALL"}, M::drmInstall},
      {{"--install"}, M::drmInstall},
      {{"-ri"}, M::drmUnknown},
      {{"install"}, M::drmUnknown},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"vireod"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(FindVerb(args), c.mode) << label;
  }
}

TEST(VerbsTest, ProgramNameIsNoVerb) { EXPECT_EQ(FindVerb({"-r"}), TDaemonRunMode::drmUnknown); }

}  // namespace
}  // namespace vireod
