// vireod -t: the configuration check of the built binary. It reports what
// a start would report, exits as a start would (accepted or not), and
// binds, connects, logs and writes nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
       "AccessLog = /nonexistent/access.log\n"
       "[record.test]\nrName = x\n",
       "vireod: CONF:3: warning: unknown key 'Colour' in section [Daemon]\n"
       "vireod: CONF:4: warning: 'Timeout' is not a whole number: '60s'; the default applies\n"
       "vireod: CONF:5: warning: 'bind' given again; line 2 counts\n"
       "vireod: CONF:6: warning: 'RdapPort' is out of range: 70000 (0 to 65535); the default "
       "applies\n"
       "vireod: CONF:8: warning: 'AccessLog': /nonexistent is no directory; the start cannot "
       "create the file\n"},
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
      // Listeners the start cannot bind side by side.
      {head + "Bind = 127.0.0.1, 0.0.0.0\n",
       "vireod: CONF:3: error: 'Bind': the WHOIS binding 0.0.0.0:" + std::to_string(port) +
           " overlaps the WHOIS binding 127.0.0.1:" + std::to_string(port) +
           "; the start cannot bind both\n"},
      {head + "Bind = 127.0.0.1\nRdapPort = " + std::to_string(port) + "\n",
       "vireod: CONF:4: error: 'RdapPort': the RDAP binding 0.0.0.0:" + std::to_string(port) +
           " overlaps the WHOIS binding 127.0.0.1:" + std::to_string(port) +
           "; the start cannot bind both\n"},
      // The gTLD profile's responses link their terms of service.
      {head + "Bind = 127.0.0.1\nRdapPort = " + std::to_string(FreePort()) +
           "\nRdapBind = 127.0.0.1\nRdapProfile = gtld\n",
       "vireod: CONF:6: error: 'RdapProfile = gtld' without 'RdapTermsUrl': the profile's "
       "responses link their terms of service\n"
       "vireod: CONF:6: warning: 'RdapProfile = gtld' over plain HTTP: the profile requires HTTPS "
       "(RdapCertificate and RdapKey, or an https:// RdapBaseUrl behind a proxy that ends TLS)\n"},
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

// Mistakes a start accepts without a word, or with one it is easy to miss:
// -t warns of them, and fails on a slip in the name of [Daemon], which the
// start reports and then runs without its settings.
TEST(CheckTest, MistakesTheStartAccepts) {
  TempDir dir;
  const std::string conf = dir.File("vireod.conf");
  const uint16_t port = FreePort();
  const std::string p = std::to_string(port);
  const std::string deamon = "[Deamon]\nPort = " + p + "\nUseMySQL = 1\n[deamon.test]\nrName = x\n";
  const struct {
    std::string text;
    std::vector<std::string> args;  // before -c CONF -t
    int status;
    std::string err;
  } cases[] = {
      {deamon,
       {},
       1,
       "vireod: CONF:1: error: section [Deamon] is a domain record, yet holds 'Port': did you "
       "mean [Daemon]?\n"},
      {"[record.test]\nrName = x\n",
       {"-p", p},
       0,
       "vireod: CONF: warning: no section [Daemon]: every key has its default (WHOIS on "
       "0.0.0.0:" +
           p + ", no database)\n"},
      {"[Daemon]\nBind = 127.0.0.1\nPort = 70000\n",
       {},
       0,
       "vireod: CONF:3: warning: 'Port = 70000' is outside 1 to 65535: WHOIS listens on port "
       "4464 (its low 16 bits)\n"},
      {"[Daemon]\nBind = 127.0.0.1\n",
       {"-p", "99999"},
       0,
       "vireod: CONF: warning: '-p 99999' is outside 1 to 65535: WHOIS listens on port 34463 "
       "(its low 16 bits)\n"},
      // The gTLD profile wants HTTPS: not here, nor behind an http:// base.
      {"[Daemon]\nBind = 127.0.0.1\nRdapPort = 8443\nRdapBind = 127.0.0.1\nRdapProfile = gtld\n"
       "RdapTermsUrl = https://r.example/terms\nRdapBaseUrl = http://rdap.example/\n"
       "RdapProfile = none\n",
       {},
       0,
       "vireod: CONF:5: warning: 'RdapProfile = gtld' with an http:// 'RdapBaseUrl': the profile "
       "requires HTTPS\n"
       "vireod: CONF:8: warning: 'RdapProfile' given again; line 5 counts\n"},
      // Record sections: slips of keys, keys and sections given twice.
      {"[Daemon]\nBind = 127.0.0.1\n[a.test]\naCity = x\nns11 = ns.test\nrname = x\n"
       "RNAME = y\nRegistrant = z\n[A.TEST]\nrName = w\n[daemon]\nPort = 1\n",
       {},
       0,
       "vireod: CONF:4: warning: unknown key 'aCity' in record [a.test]; did you mean 'arCity'?\n"
       "vireod: CONF:5: warning: unknown key 'ns11' in record [a.test]: a record holds ten name "
       "servers, ns1 to ns10; the key is not read\n"
       "vireod: CONF:7: warning: 'RNAME' given again in record [a.test]; line 6 counts\n"
       "vireod: CONF:8: warning: unknown key 'Registrant' in record [a.test]; the key is not read\n"
       "vireod: CONF:9: warning: section [A.TEST] given again; line 3 counts, this one is not "
       "read\n"
       "vireod: CONF:11: warning: section [daemon] given again; line 1 counts, this one is not "
       "read\n"},
  };
  for (const auto& c : cases) {
    WriteFile(conf, c.text);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-c", conf, "-t"});
    const RunResult check = RunInEmptyDirectory(args);
    EXPECT_TRUE(ExitedWith(check.status, c.status)) << check.status << "\n" << c.text;
    EXPECT_EQ(ReplaceAll(check.err, conf, "CONF"), c.err) << c.text;
  }
  // The start says the same and serves on the defaults: at the port -p
  // gives, from the file, without the database.
  Server server(deamon, port, {"-p", p});
  ASSERT_TRUE(server.started()) << server.child().Stderr();
  EXPECT_EQ(server.child().Stderr(),
            "vireod: " + server.ConfigPath() +
                ":1: warning: section [Deamon] is a domain record, yet holds 'Port': did you "
                "mean [Daemon]?\n");
  EXPECT_NE(Exchange(port, "deamon.test\n").find("Registrant Name: x\n"), std::string::npos);
}

// A password file others may read: the same warning from -t and from the
// start (which fails here later, for want of a database); the packaged
// root:vireod 0640 is quiet.
TEST(CheckTest, PasswordFileOthersMayRead) {
  TempDir dir;
  const std::string password = dir.File("db-password");
  WriteFile(password, "s3cret\n");
  const std::string conf = dir.File("vireod.conf");
  // Port 1 on loopback refuses at once: the start fails there, after the file.
  WriteFile(conf, DaemonConfig(FreePort(),
                               "UseMySQL = 1\nMySQLDB = 127.0.0.1:1\n"
                               "MySQLPwdFile = " +
                                   password + "\n"));
  const struct {
    mode_t mode;
    uid_t owner;
    std::string warning;
  } cases[] = {
      {0640, 0, ""},
      {0640, 65534, "may be read by its group (mode 0640) and root does not own it"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  for (const auto& c : cases) {
    ASSERT_EQ(chown(password.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(password.c_str(), c.mode), 0);
    const std::string line = c.warning.empty()
                                 ? ""
                                 : "vireod: " + conf + ":6: warning: 'MySQLPwdFile': " + password +
                                       " " + c.warning + "\n";
    const RunResult check = RunInEmptyDirectory({"-c", conf, "-t"});
    EXPECT_TRUE(ExitedWith(check.status, 0)) << check.err;
    EXPECT_EQ(check.err, line);
    TempDir cwd;
    const RunResult start = RunToEnd({{"-c", conf, "-r"}, cwd.path(), {}, ""});
    EXPECT_TRUE(ExitedWith(start.status, 1));
    EXPECT_TRUE(start.err.starts_with(line + "vireod: cannot connect to database")) << start.err;
  }
}

TEST(CheckTest, PasswordFileFromTheCredentialsDirectory) {
  TempDir dir;
  WriteFile(dir.File("db-password"), "s3cret\n");
  chmod(dir.File("db-password").c_str(), 0600);  // as systemd hands it over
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
