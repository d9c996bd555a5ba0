// Operating the built binary: configuration warnings, -b with a relative
// configuration path, and log rotation by SIGHUP.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vireod::testing
