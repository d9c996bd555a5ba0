#include "config/command_line.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod {
namespace {

struct Outcome {
  bool ok;
  uint16_t port;
  uint8_t level;
  std::string config;
  bool usage;
};

Outcome Parse(std::vector<std::string> words) {
  std::vector<std::string> args{"/usr/local/sbin/vireod"};
  args.insert(args.end(), words.begin(), words.end());
  Settings settings;
  settings.port = 0;
  settings.log_level = 0;
  std::ostringstream out;
  const bool ok = ParseCommandLine(args, settings, out);
  return {ok, settings.port, settings.log_level, settings.config_path, !out.str().empty()};
}

TEST(CommandLineTest, OptionLoop) {
  const std::string kDefault = "/etc/vireod.conf";
  const struct {
    std::vector<std::string> words;
    Outcome expected;
  } cases[] = {
      {{}, {true, 43, 2, kDefault, false}},
      {{"-r"}, {true, 43, 2, kDefault, false}},
      {{"-p", "430", "-l", "3", "-r"}, {true, 430, 3, kDefault, false}},
      {{"-p", "$2B", "-r"}, {true, 43, 2, kDefault, false}},
      {{"-p", "0x2b", "-r"}, {true, 43, 2, kDefault, false}},
      {{"-p", "65579", "-r"}, {true, 43, 2, kDefault, false}},
      {{"-p", "-1", "-r"}, {true, 65535, 2, kDefault, false}},
      {{"-p", " 43", "-r"}, {true, 43, 2, kDefault, false}},
      {{"-p", "43abc", "-r"}, {false, 43, 2, kDefault, false}},
      {{"-p", "", "-r"}, {false, 43, 2, kDefault, false}},
      {{"-p", "43 ", "-r"}, {false, 43, 2, kDefault, false}},
      {{"-l", "03", "-r"}, {true, 43, 3, kDefault, false}},
      {{"-l", "0", "-r"}, {true, 43, 0, kDefault, false}},
      {{"-l", "4", "-r"}, {false, 43, 2, kDefault, false}},
      {{"-l", "-1", "-r"}, {false, 43, 2, kDefault, false}},
      // Options before a failing one keep their values.
      {{"-p", "500", "-l", "9", "-r"}, {false, 500, 2, kDefault, false}},
      {{"-c", "/tmp/x.conf", "-r"}, {true, 43, 2, "/tmp/x.conf", false}},
      {{"-c", "", "-r"}, {true, 43, 2, "", false}},
      // An option's value is taken even when it looks like an option.
      {{"-c", "-p", "-r"}, {true, 43, 2, "-p", false}},
      {{"-c", "-r"}, {true, 43, 2, "-r", false}},
      // Case-sensitive: -P is no option, and its value is skipped as well.
      {{"-P", "430", "-r"}, {true, 43, 2, kDefault, false}},
      // The last argument is the command word, never an option.
      {{"-r", "-h"}, {true, 43, 2, kDefault, false}},
      {{"-r", "-p"}, {true, 43, 2, kDefault, false}},
      {{"-h", "-r"}, {false, 43, 2, kDefault, true}},
      {{"-p", "1", "-p", "2", "-r"}, {true, 2, 2, kDefault, false}},
      {{"--p", "430", "-r"}, {true, 43, 2, kDefault, false}},
      {{"-b", "-p", "7", "-r"}, {true, 7, 2, kDefault, false}},
  };
  for (const auto& c : cases) {
    const Outcome got = Parse(c.words);
    std::string label;
    for (const auto& w : c.words) label += "[" + w + "]";
    EXPECT_EQ(got.ok, c.expected.ok) << label;
    EXPECT_EQ(got.port, c.expected.port) << label;
    EXPECT_EQ(got.level, c.expected.level) << label;
    EXPECT_EQ(got.config, c.expected.config) << label;
    EXPECT_EQ(got.usage, c.expected.usage) << label;
  }
}

// Which file the host reads before the parser runs (AppendLog), and the
// path a detaching service keeps: both walk the arguments as the parser does.
TEST(CommandLineTest, ConfigPathAsTheParserTakesIt) {
  const struct {
    std::vector<std::string> words;
    std::string path;      // ConfigPathOf
    std::string absolute;  // its value after WithAbsoluteConfigPath(.., "/here")
  } cases[] = {
      {{"-r"}, "/etc/vireod.conf", "/etc/vireod.conf"},
      {{"-c", "a.conf", "-r"}, "a.conf", "/here/a.conf"},
      {{"-c", "/etc/x.conf", "-r"}, "/etc/x.conf", "/etc/x.conf"},
      {{"-c", "a.conf", "-c", "b.conf", "-r"}, "b.conf", "/here/b.conf"},
      {{"-p", "-c", "-r"}, "/etc/vireod.conf", "/etc/vireod.conf"},  // -c is -p's value
      {{"-c", "-p", "-r"}, "-p", "/here/-p"},
      {{"-r", "-c"}, "/etc/vireod.conf", "/etc/vireod.conf"},  // the last word is the command
      {{"-t", "-c", "a.conf"}, "a.conf", "/here/a.conf"},
      {{"-h", "-c", "a.conf", "-r"}, "/etc/vireod.conf", "/etc/vireod.conf"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"vireod"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(ConfigPathOf(args), c.path) << ::testing::PrintToString(c.words);
    EXPECT_EQ(Parse(c.words).config, c.path) << ::testing::PrintToString(c.words);
    EXPECT_EQ(ConfigPathOf(WithAbsoluteConfigPath(args, "/here")), c.absolute)
        << ::testing::PrintToString(c.words);
  }
}

TEST(CommandLineTest, UsageTextBytes) {
  EXPECT_EQ(UsageText("vireod"),
            "Usage: vireod [options] <command>\n"
            "  Commands:\n"
            "    install   - installs daemon\n"
            "    run       - run daemon instance\n"
            "    uninstall - remove daemon\n"
            "\n"
            "  Options:\n"
            "    -h        - Show this help\n"
            "    -l <lev>  - Set log level from 0 to 3, default 2\n"
            "    -c <file> - Set config file, default is /etc/vireod.conf\n"
            "    -p <port> - Set daemon listening port, default 43\n");
}

TEST(CommandLineTest, ReadmeQuotesTheUsageText) {
  const std::string readme = testing::ReadFile(testing::SourceDir() + "/README.md");
  EXPECT_NE(readme.find("\n```\n" + UsageText("vireod") + "```\n"), std::string::npos)
      << "README.md does not quote the usage text exactly, in a block of its own";
}

TEST(CommandLineTest, HelpWritesUsageWithTheRunningProgramsName) {
  std::ostringstream out;
  Settings settings;
  EXPECT_FALSE(ParseCommandLine({"x", "-h", "-r"}, settings, out));
  EXPECT_EQ(out.str(), UsageText("config_test"));
}

}  // namespace
}  // namespace vireod
