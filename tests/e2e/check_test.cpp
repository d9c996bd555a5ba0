// vireod -t: the configuration check of the built binary. It reports what
// a start would report, exits as a start would (accepted or not), and
// binds, connects, logs and writes nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/unique_fd.h"
#include "support/test_support.h"

namespace vireod::testing {
namespace {

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// `vireod <args>` in an empty working directory, which must stay empty.
RunResult RunInEmptyDirectory(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {}) {
  TempDir cwd;
  const RunResult result = RunToEnd({args, cwd.path(), env, ""});
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "it left files behind";
  return result;
}

// A loopback port with a listener of this test on it: a check that tried
// to bind it would fail.
struct HeldPort {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  HeldPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(socket.Get(), 1) == 0 &&
        getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
};

TEST(CheckTest, AcceptedFilesWithAndWithoutWarnings) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  TempDir dir;
  const std::string conf = dir.File("vireod.conf");
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {DaemonConfig(held.port, "AppendLog = 1\nPidFile = /nonexistent/vireod.pid",
                    "[check.test]\nrName = x\n"),
       ""},
      {"[Daemon]\n"                    // 1
       "Bind = 127.0.0.1\n"            // 2
       "Colour = blue\n"               // 3
       "Timeout = 60s\n"               // 4
       "bind = 10.0.0.1\n"             // 5
       "RdapPort = 70000\n"            // 6
       "RdapCertificate = /missing\n"  // 7: RDAP stays off
       "[record.test]\nrName = x\n",
       "vireod: CONF:3: warning: unknown key 'Colour' in section [Daemon]\n"
       "vireod: CONF:4: warning: 'Timeout' is not a whole number: '60s'; the default applies\n"
       "vireod: CONF:5: warning: 'bind' given again; line 2 counts\n"
       "vireod: CONF:6: warning: 'RdapPort' is out of range: 70000 (0 to 65535); the default "
       "applies\n"},
  };
  for (const auto& c : cases) {
    WriteFile(conf, c.text);
    // Either order: -t is found anywhere, -c takes the next word.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", "-c", conf}, {"-c", conf, "-t"}}) {
      const RunResult result = RunInEmptyDirectory(args);
      EXPECT_TRUE(ExitedWith(result.status, 0)) << result.status << "\n" << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(ReplaceAll(result.err, conf, "CONF"), c.err);
    }
  }
}

// Every way a start fails that the file decides: -t says so, at the line,
// and the start itself fails too.
TEST(CheckTest, WhatStopsAStartFailsTheCheck) {
  TempDir dir;
  const std::string conf = dir.File("vireod.conf");
  WriteFile(dir.File("cert.pem"), "-----BEGIN CERTIFICATE-----\n");
  const uint16_t port = FreePort();
  const std::string head = "[Daemon]\nPort = " + std::to_string(port) + "\n";  // lines 1, 2
  const struct {
    std::string text;  // empty: no file at all; "DIR": a directory at the path
    std::string err;
  } cases[] = {
      {"", "vireod: cannot read CONF: No such file or directory\n"},
      {"DIR", "vireod: cannot read CONF: Not a regular file\n"},
      {head + "Bind = 127.0.0.1, localhost\n",
       "vireod: CONF:3: error: 'Bind' holds 'localhost', which is no IPv4 or IPv6 address\n"},
      {head + "Bind = 127.0.0.1\nRdapPort = " + std::to_string(FreePort()) + "\nRdapBind = [::1\n",
       "vireod: CONF:5: error: 'RdapBind' holds '[::1', which is no IPv4 or IPv6 address\n"},
      {head + "Bind = 127.0.0.1\nRdapPort = " + std::to_string(FreePort()) +
           "\nRdapBind = 127.0.0.1\nRdapCertificate = " + dir.File("cert.pem") + "\n",
       "vireod: CONF:6: error: 'RdapCertificate' without 'RdapKey': RDAP over HTTPS needs "
       "both\n"},
      {head + "Bind = 127.0.0.1\nRdapPort = " + std::to_string(FreePort()) +
           "\nRdapBind = 127.0.0.1\nRdapCertificate = " + dir.File("cert.pem") +
           "\nRdapKey = " + dir.File("cert.pem") + "\nRdapTlsPriorities = NORMAL:+BOGUS\n",
       "vireod: CONF:8: error: 'RdapTlsPriorities': GnuTLS cannot read '+BOGUS'\n"},
      {head + "Bind = 127.0.0.1\nUseMySQL = 1\nMySQLPwdFile = " + dir.File("missing") +
           "\nFrom = here\n",
       "vireod: CONF:5: error: 'MySQLPwdFile': cannot read " + dir.File("missing") +
           ": No such file or directory\n"
           "vireod: CONF:6: warning: unknown key 'From' in section [Daemon]\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(conf);
    if (c.text == "DIR") {
      std::filesystem::create_directory(conf);
    } else if (!c.text.empty()) {
      WriteFile(conf, c.text);
    }
    const RunResult check = RunInEmptyDirectory({"-c", conf, "-t"});
    EXPECT_TRUE(ExitedWith(check.status, 1)) << check.status << "\n" << c.text;
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(ReplaceAll(check.err, conf, "CONF"), c.err) << c.text;
    TempDir cwd;
    const RunResult start = RunToEnd({{"-c", conf, "-r"}, cwd.path(), {}, ""});
    EXPECT_TRUE(ExitedWith(start.status, 1)) << "the start accepted it: " << c.text;
  }
  const RunResult bad_option = RunInEmptyDirectory({"-p", "x", "-t"});
  EXPECT_TRUE(ExitedWith(bad_option.status, 1));
  EXPECT_EQ(bad_option.err, "vireod: bad value for -p: 'x' (a whole number)\n");
}

TEST(CheckTest, PasswordFileFromTheCredentialsDirectory) {
  TempDir dir;
  WriteFile(dir.File("db-password"), "s3cret\n");
  WriteFile(dir.File("vireod.conf"), DaemonConfig(FreePort(),
                                                  "UseMySQL = 1\n"
                                                  "MySQLPwdFile = db-password\n"));
  const RunResult found = RunInEmptyDirectory({"-c", dir.File("vireod.conf"), "-t"},
                                              {{"CREDENTIALS_DIRECTORY", dir.path()}});
  EXPECT_TRUE(ExitedWith(found.status, 0)) << found.err;
  EXPECT_EQ(found.err, "");
  const RunResult unset =
      RunInEmptyDirectory({"-c", dir.File("vireod.conf"), "-t"}, {{"CREDENTIALS_DIRECTORY", ""}});
  EXPECT_TRUE(ExitedWith(unset.status, 1));
  EXPECT_EQ(unset.err, "vireod: " + dir.File("vireod.conf") +
                           ":5: error: 'MySQLPwdFile': 'db-password' is relative and "
                           "$CREDENTIALS_DIRECTORY is not set\n");
  EXPECT_EQ(found.err.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vireod::testing
