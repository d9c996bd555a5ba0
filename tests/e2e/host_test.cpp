// The built binary as a service host: verbs, outputs, exit status, detaching.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/command_line.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

const std::string kNoVerb = "Options do not allow determining what needs to be done.\n";

bool ExitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// "exception at <address>:" then the message.
void ExpectErrorReport(const std::string& out, const std::string& message_line) {
  const size_t colon_line = out.find(":\n");
  ASSERT_NE(colon_line, std::string::npos) << out;
  EXPECT_EQ(out.rfind("exception at ", 0), 0u) << out;
  EXPECT_EQ(out.substr(colon_line + 2), message_line);
}

TEST(HostTest, VerbsThatDoNotRun) {
  const struct {
    std::vector<std::string> args;
    bool no_verb_error;
  } cases[] = {
      {{"-h"}, true},
      {{"-b"}, true},
      {{"run"}, true},
      {{"-R"}, true},
      {{"/RUN"}, true},
      {{}, true},
      {{"-i", "-r"}, false},
      {{"-r", "-i"}, false},
      {{"/Uninstall"}, false},
      {{"-u"}, false},
      {{"--install=yes"}, false},
      // --help and --version only mean something alone.
      {{"--help", "--version"}, true},
      {{"--version", "-h"}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Child::Options options{c.args, dir.path(), {}, ""};
    const RunResult result = RunToEnd(options);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    // No verb: the host cannot tell what to do (2); install and uninstall: 0.
    EXPECT_TRUE(ExitedWith(result.status, c.no_verb_error ? 2 : 0))
        << label << " " << result.status;
    if (c.no_verb_error)
      ExpectErrorReport(result.out, kNoVerb);
    else
      EXPECT_EQ(result.out, "") << label;
    // Nothing ran: no log file, no trace at all.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << label;
  }
}

TEST(HostTest, HelpBeforeTheVerbPrintsUsageAndStops) {
  TempDir dir;
  const RunResult result = RunToEnd({{"-h", "-r"}, dir.path(), {}, ""});
  EXPECT_TRUE(ExitedZero(result.status));
  EXPECT_EQ(result.out, UsageText("vireod"));
  EXPECT_EQ(LogMessages(dir.File("vireod.log")),
            (std::vector<std::string>{"Daemon Whois current status: Start Pending", "Stop",
                                      "Daemon Whois current status: Running"}));
}

TEST(HostTest, HelpAndVersionAlone) {
  const struct {
    const char* arg;
    std::string out;
  } cases[] = {
      {"--help", UsageText("vireod")},
      {"--version", std::string("vireod ") + VIREOD_VERSION + "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const RunResult result = RunToEnd({{c.arg}, dir.path(), {}, ""});
    EXPECT_TRUE(ExitedZero(result.status)) << c.arg << " " << result.status;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.arg;
  }
}

TEST(HostTest, BadOptionValuesStopWithoutStart) {
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "43abc", "-r"}, {"-l", "4", "-r"}, {"-l", "x", "-r"}, {"-p", "", "-r"}};
  const char* reasons[] = {"vireod: bad value for -p: '43abc' (a whole number)\n",
                           "vireod: bad value for -l: '4' (0 to 3)\n",
                           "vireod: bad value for -l: 'x' (0 to 3)\n",
                           "vireod: bad value for -p: '' (a whole number)\n"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& args = cases[i];
    TempDir dir;
    const RunResult result = RunToEnd({args, dir.path(), {}, ""});
    EXPECT_TRUE(ExitedWith(result.status, 1)) << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, reasons[i]);
    EXPECT_EQ(LogMessages(dir.File("vireod.log")),
              (std::vector<std::string>{"Daemon Whois current status: Start Pending", "Stop",
                                        "Daemon Whois current status: Running"}))
        << args[0] << " " << args[1];
  }
}

TEST(HostTest, LogFileIsNamedAfterTheExecutable) {
  TempDir dir;
  const std::string copy = dir.File("vireod.bin");
  std::filesystem::copy_file(VireodBinary(), copy);
  const RunResult result = RunToEnd({{"-h", "-r"}, dir.path(), {}, copy});
  EXPECT_TRUE(ExitedZero(result.status));
  EXPECT_EQ(result.out.substr(0, 28), "Usage: vireod.bin [options] ");
  const auto entries = ReadLog(dir.File("vireod.log"));
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.ident, "vireod");
}

TEST(HostTest, UnwritableWorkingDirectoryIsReportedOnStandardOutput) {
  TempDir dir;
  chmod(dir.path().c_str(), 0555);
  Child::Options options{{"-r"}, dir.path(), {}, ""};
  if (geteuid() == 0) {
    // root writes anywhere: run the service as an unprivileged user.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    options.binary = "/usr/bin/setpriv";
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", VireodBinary(), "-r"};
  }
  const RunResult result = RunToEnd(options);
  EXPECT_TRUE(ExitedWith(result.status, 2)) << result.status;
  ExpectErrorReport(result.out, "Unable to create file \"vireod.log\" (" + dir.path() +
                                    "/vireod.log: Permission denied).\n");
}

TEST(HostTest, StopSignalEndsTheServiceWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    const uint16_t port = FreePort();
    Server server(DaemonConfig(port), port);
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(WaitForLog(server.LogPath(), [](const std::vector<LogEntry>& e) {
      size_t n = 0;
      for (const auto& x : e) n += x.message.rfind("Client connected", 0) == 0;
      return n == 3;
    }));
    const auto status = server.Stop(signal);
    ASSERT_TRUE(status) << "signal " << signal;
    EXPECT_TRUE(ExitedZero(*status)) << "signal " << signal << " status " << *status << "\n"
                                     << server.child().Stderr();
    for (auto& client : idle) EXPECT_TRUE(client->WaitClosed(1s));
    const auto messages = LogMessages(server.LogPath());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stop"), 0);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Connection Closed Gracefully."), 3);
    EXPECT_EQ(messages.back(), "Connection Closed Gracefully.");
  }
}

TEST(HostTest, StopSignalDuringTheStartIsNotLost) {
  // The signal arrives while the module is still starting; the host must
  // still see it once it begins to wait.
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempDir dir;
    const uint16_t port = FreePort();
    WriteFile(dir.File("c.conf"), DaemonConfig(port));
    Child child({{"-c", dir.File("c.conf"), "-r"}, dir.path(), {}, ""});
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
    child.Signal(SIGTERM);
    const auto status = child.Wait(10s);
    ASSERT_TRUE(status) << "attempt " << attempt << ": the signal was lost";
    EXPECT_TRUE(ExitedZero(*status) || (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM))
        << *status;
  }
}

// A private copy of the binary for -b, whose log is /<name>.log (removed
// when the object dies): tests that detach never touch /vireod.log.
struct DetachingBinary {
  TempDir dir;
  std::string name = "vireod-bg-" + std::to_string(getpid());
  std::string path = dir.File(name);
  std::string log = "/" + name + ".log";
  DetachingBinary() { std::filesystem::copy_file(VireodBinary(), path); }
  ~DetachingBinary() { std::filesystem::remove(log); }
};

TEST(HostTest, BackgroundDetachesOnceRunningAndLogsInRoot) {
  DetachingBinary binary;
  const TempDir& dir = binary.dir;
  const uint16_t port = FreePort();
  WriteFile(dir.File("c.conf"), DaemonConfig(port, "PidFile = " + dir.File("vireod.pid"),
                                             "[bg.test]\nrName = detached\n"));

  // A relative -c names a file where the command was given, not in "/".
  const RunResult result =
      RunToEnd({{"-c", "c.conf", "-r", "-b"}, dir.path(), {}, binary.path}, 10s);
  ASSERT_TRUE(ExitedZero(result.status)) << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The parent left once the service ran: it listens, its PID file is there.
  EXPECT_TRUE(IsListening(port));
  const std::string pid_text = ReadFile(dir.File("vireod.pid"));
  ASSERT_TRUE(FullMatch(pid_text, "[1-9][0-9]*\n")) << pid_text;
  const pid_t daemon = static_cast<pid_t>(std::stoi(pid_text));
  // The daemon is not our child, so its PID may be reused by any process once
  // it ends: signal it only through a pidfd, which cannot reach a successor.
  struct Reaper {
    int pidfd;
    ~Reaper() {
      if (pidfd >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        close(pidfd);
      }
    }
  } reaper{static_cast<int>(syscall(SYS_pidfd_open, daemon, 0))};
  ASSERT_GE(reaper.pidfd, 0) << strerror(errno);
  const std::string proc = "/proc/" + std::to_string(daemon);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), binary.path);
  EXPECT_EQ(getsid(daemon), daemon);  // its own session, no terminal
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  for (int fd = 0; fd < 3; ++fd)
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null");
  EXPECT_NE(Exchange(port, "bg.test\n").find("Registrant Name: detached\n"), std::string::npos);
  EXPECT_TRUE(WaitForLogMessage(binary.log, "Connection Closed Gracefully."));
  EXPECT_FALSE(std::filesystem::exists(dir.File(binary.name + ".log")));
  struct stat st {};
  ASSERT_EQ(stat(binary.log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // umask 0, yet not world-writable

  ASSERT_EQ(syscall(SYS_pidfd_send_signal, reaper.pidfd, SIGTERM, nullptr, 0), 0);
  pollfd ended{reaper.pidfd, POLLIN, 0};  // readable once the process has ended
  EXPECT_EQ(poll(&ended, 1, 10000), 1) << "daemon still running";
  EXPECT_FALSE(std::filesystem::exists(dir.File("vireod.pid")));
  const auto messages = LogMessages(binary.log);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stop"), 0);
}

// -b ends as the same start in the foreground would: status 1 and the
// reason on standard error, 2 and the host's report on standard output.
// Nothing keeps running.
TEST(HostTest, BackgroundStartReportsItsFailure) {
  DetachingBinary binary;
  const TempDir& dir = binary.dir;
  const uint16_t taken = FreePort();
  Server holder(DaemonConfig(taken), taken);
  ASSERT_TRUE(holder.started());
  WriteFile(dir.File("taken.conf"), DaemonConfig(taken));
  const std::string bound = "127.0.0.1:" + std::to_string(taken);
  const std::string& name = binary.name;
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-c", "missing.conf"},
       name + ": cannot read " + dir.File("missing.conf") + ": No such file or directory\n"},
      {{"-c", "taken.conf"}, name + ": cannot bind " + bound + ": Address already in use\n"},
      {{"-p", "99999999999", "-c", "taken.conf"},
       name + ": bad value for -p: '99999999999' (a whole number)\n"},
      {{"-l", "9"}, name + ": bad value for -l: '9' (0 to 3)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-b", "-r"});
    const RunResult result = RunToEnd({args, dir.path(), {}, binary.path}, 10s);
    EXPECT_TRUE(ExitedWith(result.status, 1)) << c.args[0] << " " << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }

  // As a user who may not create /<name>.log.
  Child::Options options{{"-c", "taken.conf", "-b", "-r"}, dir.path(), {}, binary.path};
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    options.binary = "/usr/bin/setpriv";
    options.args = {"--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    binary.path,
                    "-c",
                    dir.File("taken.conf"),
                    "-b",
                    "-r"};
  }
  std::filesystem::remove(binary.log);
  const RunResult result = RunToEnd(options, 10s);
  EXPECT_TRUE(ExitedWith(result.status, 2)) << result.status;
  // The detached service is in '/': the reason names the file there.
  ExpectErrorReport(result.out, "Unable to create file \"" + name + ".log\" (/" + name +
                                    ".log: Permission denied).\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace vireod::testing
