// Start and stop sequences of the built binary, as its log shows them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

using Messages = std::vector<std::string>;

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Runs `vireod <args> -r` in a fresh directory with `config` (if any) and
// expects its start to fail: it ends by itself with status 1. Returns the
// log's messages; *err gets standard error, where the path of the
// configuration file reads CONF.
Messages RunUntilItStops(const std::string* config, std::vector<std::string> args,
                         std::string* err = nullptr) {
  TempDir dir;
  if (config) WriteFile(dir.File("vireod.conf"), *config);
  args.insert(args.begin(), {"-c", dir.File("vireod.conf")});
  args.push_back("-r");
  const RunResult result = RunToEnd({args, dir.path(), {}, ""});
  EXPECT_TRUE(ExitedWith(result.status, 1)) << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, "");
  if (err != nullptr) *err = ReplaceAll(result.err, dir.File("vireod.conf"), "CONF");
  return LogMessages(dir.File("vireod.log"));
}

const std::string kPending = "Daemon Whois current status: Start Pending";
const std::string kRunning = "Daemon Whois current status: Running";

TEST(StartStopTest, MissingConfigurationFile) {
  std::string err;
  EXPECT_EQ(RunUntilItStops(nullptr, {}, &err), (Messages{kPending, "Start", "Stop", kRunning}));
  EXPECT_EQ(err, "vireod: cannot read CONF: No such file or directory\n");
  EXPECT_EQ(RunUntilItStops(nullptr, {"-l", "0"}), (Messages{kPending, kRunning}));
}

TEST(StartStopTest, UnreadableConfigurationStopsLikeAMissingOne) {
  TempDir dir;
  // A directory passes the existence and access tests, then cannot be read.
  const RunResult result = RunToEnd({{"-c", dir.path(), "-r"}, dir.path(), {}, ""}, 10s);
  EXPECT_TRUE(ExitedWith(result.status, 1)) << "the service hung or failed: " << result.status;
  EXPECT_EQ(result.err, "vireod: cannot read " + dir.path() + ": Not a regular file\n");
  EXPECT_EQ(LogMessages(dir.File("vireod.log")), (Messages{kPending, "Start", "Stop", kRunning}));
}

TEST(StartStopTest, PortAlreadyInUse) {
  const uint16_t port = FreePort();
  Server holder(DaemonConfig(port), port);
  ASSERT_TRUE(holder.started());
  const std::string config = DaemonConfig(port);
  const std::string bound = "127.0.0.1:" + std::to_string(port);
  std::string err;
  EXPECT_EQ(RunUntilItStops(&config, {"-l", "2"}, &err),
            (Messages{kPending, "Start", "Bind interfaces:", bound, "Stop", kRunning}));
  EXPECT_EQ(err, "vireod: cannot bind " + bound + ": Address already in use\n");
  EXPECT_EQ(RunUntilItStops(&config, {"-l", "3"}),
            (Messages{kPending, "Start", "Bind interfaces:", bound, "Fail to bind socket", "Stop",
                      kRunning}));
  EXPECT_EQ(RunUntilItStops(&config, {"-l", "0"}), (Messages{kPending, kRunning}));
  // The RDAP and metrics listeners say which part could not start.
  const std::string taken = std::to_string(port);
  const struct {
    std::string keys, part;
  } parts[] = {
      {"RdapPort = " + taken + "\nRdapBind = 127.0.0.1", "the RDAP listener"},
      {"MetricsPort = " + taken, "the metrics listener"},
  };
  for (const auto& c : parts) {
    const std::string other = DaemonConfig(FreePort(), c.keys);
    RunUntilItStops(&other, {"-l", "2"}, &err);
    EXPECT_EQ(err, "vireod: cannot start " + c.part + ": cannot bind " + bound +
                       ": Address already in use\n");
  }
}

TEST(StartStopTest, BindingThatIsNoAddressStopsTheStart) {
  const uint16_t port = FreePort();
  for (const char* ip : {"localhost", "300.1.1.1", "::1::2", "[::1", "0001.2.3.4"}) {
    const std::string config =
        "[Daemon]\nBind = " + std::string(ip) + "\nPort = " + std::to_string(port) + "\n";
    EXPECT_EQ(
        RunUntilItStops(&config, {}),
        (Messages{kPending, "Start", "Bind interfaces:",
                  std::string(ip).append(":").append(std::to_string(port)), "Stop", kRunning}))
        << ip;
  }
}

TEST(StartStopTest, TwoBindingsAreListedBeforeEachBind) {
  const uint16_t port = FreePort();
  const std::string config =
      "[Daemon]\nBind = 127.0.0.1, 127.0.0.2\nPort = " + std::to_string(port) + "\n";
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), config);
  Child child({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), {}, ""});
  ASSERT_TRUE(WaitForLogMessage(dir.File("vireod.log"), kRunning));
  EXPECT_EQ(Exchange(port, "x\n"), "NOT FOUND");
  {
    Client second(port, "127.0.0.2");
    ASSERT_TRUE(second.connected());
    second.Send("y\n");
    EXPECT_EQ(second.ReadToEnd(), "NOT FOUND");
  }
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.Wait());
  const std::string a = "127.0.0.1:" + std::to_string(port),
                    b = "127.0.0.2:" + std::to_string(port);
  Messages messages = LogMessages(dir.File("vireod.log"));
  messages.resize(9);
  EXPECT_EQ(messages, (Messages{kPending, "Start", "Bind interfaces:", a, b, "Bind interfaces:", a,
                                b, "Start listen"}));
}

TEST(StartStopTest, EmptyAddressIsListedAsColonPort) {
  const uint16_t port = FreePort();
  // """" unquotes to "", which the Bind rules read as one empty item.
  const std::string config = "[Daemon]\nBind = \"\"\"\"\nPort = " + std::to_string(port) + "\n";
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), config);
  Child child({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), {}, ""});
  ASSERT_TRUE(WaitForLogMessage(dir.File("vireod.log"), kRunning));
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.Wait());
  Messages messages = LogMessages(dir.File("vireod.log"));
  EXPECT_EQ(messages, (Messages{kPending, "Start", "Bind interfaces:", ":" + std::to_string(port),
                                "Start listen", kRunning}));
}

TEST(StartStopTest, LevelZeroLogsOnlyTheConnectionEntries) {
  const uint16_t port = FreePort();
  {
    Server server(DaemonConfig(port), port, {"-l", "0"});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Exchange(port, "Nothing.Test\r\n"), "NOT FOUND");
    ASSERT_TRUE(WaitForLogMessage(server.LogPath(), "Connection Closed Gracefully."));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(LogMessages(server.LogPath()),
              (Messages{kPending, kRunning, "Client connected 127.0.0.1:" + std::to_string(port),
                        "Requested domain nothing.test", "Connection Closed Gracefully."}));
  }
}

TEST(StartStopTest, PortFromCommandLineUnlessTheFileHasOne) {
  const uint16_t cli = FreePort(), file = FreePort();
  {
    Server server("[Daemon]\nBind = 127.0.0.1\n", cli, {"-p", std::to_string(cli)});
    EXPECT_TRUE(server.started());
  }
  {
    Server server("[Daemon]\nBind = 127.0.0.1\nPort = " + std::to_string(file) + "\n", file,
                  {"-p", std::to_string(cli)});
    EXPECT_TRUE(server.started());
    EXPECT_FALSE(IsListening(cli));
  }
}

TEST(StartStopTest, RaisesItsOpenFileLimitToTheHardLimit) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  TempDir dir;
  const uint16_t port = FreePort();
  WriteFile(dir.File("vireod.conf"), DaemonConfig(port));
  Child child({{"--nofile=256:4096", VireodBinary(), "-c", dir.File("vireod.conf"), "-r"},
               dir.path(),
               {},
               "/usr/bin/prlimit"});
  ASSERT_TRUE(WaitListening(port));
  const std::string limits = ReadFile("/proc/" + std::to_string(child.pid()) + "/limits");
  EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos)
      << limits;
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.Wait());
}

TEST(StartStopTest, ARestartEmptiesTheLogUnlessAppendLog) {
  for (const std::string append : {"0", "1"}) {
    TempDir dir;
    for (const char* marker : {"first-run.test", "second-run.test"}) {
      const uint16_t port = FreePort();
      WriteFile(dir.File("vireod.conf"), DaemonConfig(port, "AppendLog = " + append));
      Child child({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), {}, ""});
      ASSERT_TRUE(WaitListening(port));
      Exchange(port, std::string(marker) + "\n");
      ASSERT_TRUE(
          WaitForLogMessage(dir.File("vireod.log"), "Requested domain " + std::string(marker)));
      child.Signal(SIGTERM);
      ASSERT_TRUE(child.Wait());
    }
    const std::string log = ReadFile(dir.File("vireod.log"));
    EXPECT_EQ(log.find("first-run.test") != std::string::npos, append == "1") << log;
    EXPECT_NE(log.find("second-run.test"), std::string::npos);
    EXPECT_EQ(CountLog(dir.File("vireod.log"), kPending), append == "1" ? 2u : 1u);
    EXPECT_EQ(LogMessages(dir.File("vireod.log"))[0], kPending);
  }
}

// A second vireod started with the running one's log (the same working
// directory) must neither empty nor write it, whatever else it would do.
TEST(StartStopTest, ASecondInstanceLeavesTheRunningLogAlone) {
  const uint16_t port = FreePort();
  Server running(DaemonConfig(port), port);
  ASSERT_TRUE(running.started());
  Exchange(port, "first.test\n");
  ASSERT_TRUE(WaitForLogMessage(running.LogPath(), "Connection Closed Gracefully."));
  const std::string before = ReadFile(running.LogPath());
  const uint16_t other = FreePort();
  WriteFile(running.dir().File("other.conf"), DaemonConfig(other, "AppendLog = 1"));
  for (const std::string& config : {running.ConfigPath(), running.dir().File("other.conf")}) {
    const RunResult result = RunToEnd({{"-c", config, "-r"}, running.dir().path(), {}, ""});
    EXPECT_TRUE(ExitedWith(result.status, 1)) << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vireod: log file " +
                              std::filesystem::canonical(running.LogPath()).string() +
                              " is in use by another process\n");
    EXPECT_EQ(ReadFile(running.LogPath()), before);
    EXPECT_FALSE(IsListening(other));
  }
  Exchange(port, "second.test\n");
  EXPECT_TRUE(WaitForLogMessage(running.LogPath(), "Requested domain second.test"));
  EXPECT_EQ(ReadFile(running.LogPath()).rfind(before, 0), 0u);
}

}  // namespace
}  // namespace vireod::testing
