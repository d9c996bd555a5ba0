// Operating the built binary: configuration warnings, log rotation by
// SIGHUP, the PID file and readiness for systemd.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

TEST(OperationsTest, ConfigurationWarningsNameFileAndLine) {
  const uint16_t port = FreePort();
  Server server(
      "[Daemon]\n"          // 1
      "Bind = 127.0.0.1\n"  // 2
      "Port = " +
          std::to_string(port) +
          "\n"                                            // 3
          "Colour = blue\n"                               // 4
          "Timeout = 60s\n"                               // 5
          "UseMySQL = yes\n"                              // 6
          "bind = 10.0.0.1\n"                             // 7
          "TrustedProxies = 10.0.0.0/8, proxy.example\n"  // 8
          "RateLimit = -3\n"                              // 9
          "[warn.test]\nrName = Still Served\n",
      port);
  ASSERT_TRUE(server.started());
  const std::string conf = server.ConfigPath();
  EXPECT_EQ(server.child().Stderr(),
            "vireod: " + conf + ":4: warning: unknown key 'Colour' in section [Daemon]\n" +
                "vireod: " + conf + ":5: warning: 'Timeout' is not a whole number: '60s'; " +
                "the default applies\n" + "vireod: " + conf +
                ":6: warning: 'UseMySQL = yes' is off: only a value that " +
                "starts with 1 turns it on\n" + "vireod: " + conf +
                ":7: warning: 'bind' given again; line 2 counts\n" + "vireod: " + conf +
                ":8: warning: 'TrustedProxies' holds 'proxy.example', no " +
                "address or range; no proxy is trusted\n" + "vireod: " + conf +
                ":9: warning: 'RateLimit' is out of range: -3 (0 to 2147483647); " +
                "the default applies\n");
  // The settings keep their defaults; the log does not change.
  EXPECT_NE(Exchange(port, "warn.test\n").find("Registrant Name: Still Served\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(server.LogPath()).find("warning"), std::string::npos);
}

TEST(OperationsTest, SighupReopensTheLogAfterRotation) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "", "[hup.test]\nrName = x\n"), port);
  ASSERT_TRUE(server.started());
  ASSERT_EQ(Exchange(port, "before.test\n"), "NOT FOUND");
  ASSERT_TRUE(WaitForLogMessage(server.LogPath(), "Connection Closed Gracefully."));
  const std::string rotated = server.dir().File("vireod.log.1");
  std::filesystem::rename(server.LogPath(), rotated);
  ASSERT_EQ(Exchange(port, "between.test\n"), "NOT FOUND");  // still into the renamed file
  ASSERT_TRUE(WaitForLogMessage(rotated, "Requested domain between.test"));
  // The connection's last entry may come a moment after its reply.
  ASSERT_TRUE(WaitUntil([&] { return CountLog(rotated, "Connection Closed Gracefully.") == 2; }));
  server.child().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(server.LogPath()); }));
  EXPECT_TRUE(server.child().Running());  // SIGHUP no longer ends the process
  ASSERT_EQ(Exchange(port, "after.test\n"), "NOT FOUND");
  ASSERT_TRUE(WaitForLogMessage(server.LogPath(), "Connection Closed Gracefully."));

  const auto old_messages = LogMessages(rotated);
  const auto new_messages = LogMessages(server.LogPath());
  EXPECT_EQ(std::count(old_messages.begin(), old_messages.end(), "Requested domain before.test"),
            1);
  EXPECT_EQ(std::count(old_messages.begin(), old_messages.end(), "Requested domain between.test"),
            1);
  EXPECT_EQ(std::count(new_messages.begin(), new_messages.end(), "Requested domain after.test"), 1);
  EXPECT_EQ(new_messages.front(), "Client connected 127.0.0.1:" + std::to_string(port));
  // An unrotated log is appended to, never emptied.
  server.child().Signal(SIGHUP);
  ASSERT_EQ(Exchange(port, "again.test\n"), "NOT FOUND");
  ASSERT_TRUE(WaitForLogMessage(server.LogPath(), "Requested domain again.test"));
  EXPECT_EQ(LogMessages(server.LogPath()).front(), new_messages.front());
}

TEST(OperationsTest, PidFileWhileRunning) {
  const uint16_t port = FreePort();
  TempDir run;
  const std::string pid_file = run.File("vireod.pid");
  // A stale file is replaced by a new one, not written: whoever could
  // write the old one (mode 0666) cannot write the new.
  WriteFile(pid_file, "999999\nleft by a crash\n");
  ASSERT_EQ(chmod(pid_file.c_str(), 0666), 0);
  const UniqueFd stale(open(pid_file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stale);
  {
    Server server(DaemonConfig(port, "PidFile = " + pid_file), port);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(ReadFile(pid_file), std::to_string(server.child().pid()) + "\n");
    struct stat old_file {
    }, new_file{};
    ASSERT_EQ(fstat(stale.Get(), &old_file), 0);
    ASSERT_EQ(stat(pid_file.c_str(), &new_file), 0);
    EXPECT_EQ(old_file.st_nlink, 0U);
    EXPECT_NE(old_file.st_ino, new_file.st_ino);
    EXPECT_EQ(new_file.st_mode & 07777, 0644U);
    char kept[64] = {};
    EXPECT_EQ(pread(stale.Get(), kept, sizeof kept - 1, 0), 23);
    EXPECT_STREQ(kept, "999999\nleft by a crash\n");
    // Locked while the service runs: how logrotate's snippet tells it from
    // a stale file.
    const UniqueFd probe(open(pid_file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(probe);
    EXPECT_NE(flock(probe.Get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(server.Stop(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(OperationsTest, PidFileThatIsNoFileFailsTheStart) {
  TempDir dir;
  const std::string pid_file = dir.File("vireod.pid");
  WriteFile(dir.File("target"), "kept\n");
  UniqueFd held;  // a running service's lock
  const struct {
    const char* what;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      // A file the service must not replace or write: another name of it may
      // be anybody's file; its owner could put another PID in it, which
      // logrotate would signal as root.
      {"a hard link", [&] { link(dir.File("target").c_str(), pid_file.c_str()); },
       "it is a hard link (2 names)"},
      {"another user's file",
       [&] {
         WriteFile(pid_file, "1\n");
         if (chown(pid_file.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown: needs root";
       },
       "it is owned by uid 65534, neither the service's user nor root"},
      {"a locked file",
       [&] {
         WriteFile(pid_file, "1\n");
         held.Reset(open(pid_file.c_str(), O_RDONLY | O_CLOEXEC));
         flock(held.Get(), LOCK_EX | LOCK_NB);
       },
       "in use by another process"},
      {"a symlink to a file", [&] { symlink(dir.File("target").c_str(), pid_file.c_str()); },
       "it is a symbolic link"},
      {"a dangling symlink", [&] { symlink(dir.File("new").c_str(), pid_file.c_str()); },
       "it is a symbolic link"},
      {"a directory", [&] { mkdir(pid_file.c_str(), 0755); }, "Is a directory"},
      {"in a missing directory", [] {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(pid_file);
    c.make();
    const std::string path =
        c.reason == "No such file or directory" ? dir.File("missing/vireod.pid") : pid_file;
    const uint16_t port = FreePort();
    WriteFile(dir.File("vireod.conf"), DaemonConfig(port, "PidFile = " + path));
    const RunResult result = RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), {}, ""});
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << c.what;
    EXPECT_EQ(result.err, "vireod: cannot write PID file " + path + ": " + c.reason + "\n")
        << c.what;
    EXPECT_FALSE(IsListening(port)) << c.what;
    if (held) {
      EXPECT_EQ(ReadFile(pid_file), "1\n") << c.what;
    }
    held.Reset();
  }
  EXPECT_EQ(ReadFile(dir.File("target")), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("new")));
}

// A datagram socket in the place of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path)
      : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool bound() const { return bound_; }
  // The next message, or nullopt after `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 20s) {
    pollfd ready{socket_.Get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  UniqueFd socket_;
  bool bound_ = false;
};

TEST(OperationsTest, ReadinessForSystemd) {
  TempDir dir;
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.bound());
  const std::map<std::string, std::string> env{{"NOTIFY_SOCKET", dir.File("notify")}};
  const uint16_t port = FreePort(), rdap = FreePort();
  WriteFile(dir.File("vireod.conf"),
            DaemonConfig(port, "RdapPort = " + std::to_string(rdap) + "\nRdapBind = 127.0.0.1"));
  Child child({{"-c", dir.File("vireod.conf"), "-r"}, dir.path(), env, ""});
  EXPECT_EQ(notify.Receive(), "STATUS=Starting");
  const std::optional<std::string> ready = notify.Receive();
  // By the time READY=1 is read, every listener accepts.
  const bool listening = IsListening(port) && IsListening(rdap);
  EXPECT_EQ(ready, "READY=1\nSTATUS=WHOIS on 127.0.0.1:" + std::to_string(port) +
                       "; RDAP on 127.0.0.1:" + std::to_string(rdap));
  EXPECT_TRUE(listening);
  EXPECT_EQ(Exchange(port, "x.test\n"), "NOT FOUND");
  EXPECT_EQ(notify.Receive(100ms), std::nullopt);  // nothing while it serves
  child.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopping");
  const auto status = child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // A start that fails is never ready.
  Server holder(DaemonConfig(port), port);
  ASSERT_TRUE(holder.started());
  TempDir cwd;
  const RunResult failed = RunToEnd({{"-c", dir.File("vireod.conf"), "-r"}, cwd.path(), env, ""});
  EXPECT_TRUE(WIFEXITED(failed.status) && WEXITSTATUS(failed.status) == 1);
  EXPECT_EQ(notify.Receive(), "STATUS=Starting");
  EXPECT_EQ(notify.Receive(100ms), std::nullopt);
}

}  // namespace
}  // namespace vireod::testing
