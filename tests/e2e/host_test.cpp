// The built binary as a service host: verbs, outputs, exit status, detaching.
#include <dirent.h>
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
  ExpectErrorReport(result.out, "Unable to create file \"vireod.log\".\n");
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

// The daemon with this executable path, or 0.
pid_t FindProcessByExe(const std::string& exe) {
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && target == exe) found = pid;
  }
  closedir(proc);
  return found;
}

TEST(HostTest, BackgroundDetachesAndLogsInRoot) {
  TempDir dir;
  // A private copy of the binary: its log is /<name>.log, and it identifies
  // the detached process.
  const std::string name = "vireod-bg-" + std::to_string(getpid());
  const std::string copy = dir.File(name);
  std::filesystem::copy_file(VireodBinary(), copy);
  const std::string log = "/" + name + ".log";
  const uint16_t port = FreePort();
  WriteFile(dir.File("c.conf"), DaemonConfig(port, "", "[bg.test]\nrName = detached\n"));

  const auto begin = std::chrono::steady_clock::now();
  // A relative -c names a file where the command was given, not in "/".
  const RunResult result = RunToEnd({{"-c", "c.conf", "-r", "-b"}, dir.path(), {}, copy}, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(ExitedZero(result.status));
  EXPECT_EQ(result.out, "");

  ASSERT_TRUE(WaitListening(port));
  const pid_t daemon = FindProcessByExe(copy);
  ASSERT_GT(daemon, 0);
  // The daemon is not our child, so its PID may be reused by any process once
  // it ends: signal it only through a pidfd, which cannot reach a successor.
  struct Reaper {
    int pidfd;
    std::string log;
    ~Reaper() {
      if (pidfd >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        close(pidfd);
      }
      std::filesystem::remove(log);
    }
  } reaper{static_cast<int>(syscall(SYS_pidfd_open, daemon, 0)), log};
  ASSERT_GE(reaper.pidfd, 0) << strerror(errno);
  EXPECT_EQ(getsid(daemon), daemon);  // its own session, no terminal
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"), "/");
  for (int fd = 0; fd < 3; ++fd)
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/fd/" +
                                            std::to_string(fd)),
              "/dev/null");
  EXPECT_NE(Exchange(port, "bg.test\n").find("Registrant Name: detached\n"), std::string::npos);
  EXPECT_TRUE(WaitForLogMessage(log, "Connection Closed Gracefully."));
  EXPECT_FALSE(std::filesystem::exists(dir.File(name + ".log")));
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // umask 0, yet not world-writable

  ASSERT_EQ(syscall(SYS_pidfd_send_signal, reaper.pidfd, SIGTERM, nullptr, 0), 0);
  pollfd ended{reaper.pidfd, POLLIN, 0};  // readable once the process has ended
  EXPECT_EQ(poll(&ended, 1, 5000), 1) << "daemon still running";
  const auto messages = LogMessages(log);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stop"), 0);
}

}  // namespace
}  // namespace vireod::testing
