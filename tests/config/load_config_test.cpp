#include "config/load_config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::TempDir;
using testing::WriteFile;
using Bindings = std::vector<TIdSocketHandle>;

struct Loaded {
  bool ok;
  TDaemonSettings settings;
  Bindings bindings;
};

Loaded Load(const std::string& text, uint16_t default_port = 43) {
  TempDir dir;
  WriteFile(dir.File("c.conf"), text);
  Loaded loaded{false, {}, {{"untouched", 1}}};
  loaded.ok = LoadConfig(dir.File("c.conf"), default_port, loaded.settings, loaded.bindings);
  return loaded;
}

TEST(LoadConfigTest, Bindings) {
  const struct {
    std::string daemon_lines;
    uint16_t default_port;
    Bindings expected;
  } cases[] = {
      {"", 43, {{"0.0.0.0", 43}}},
      {"Bind =", 43, {{"0.0.0.0", 43}}},
      {"Bind =    ", 43, {{"0.0.0.0", 43}}},
      {"Bind = 10.0.0.1, 10.0.0.2\nPort = 430", 43, {{"10.0.0.1", 430}, {"10.0.0.2", 430}}},
      {"Bind = \"10.0.0.1,10.0.0.2\"", 43, {{"10.0.0.1", 43}, {"10.0.0.2", 43}}},
      {"Bind = 10.0.0.1,,10.0.0.2", 43, {{"10.0.0.1", 43}, {"", 43}, {"10.0.0.2", 43}}},
      {"Bind = 10.0.0.1,", 43, {{"10.0.0.1", 43}, {"", 43}}},
      {"Bind = 1 0.0.0 .1", 43, {{"10.0.0.1", 43}}},
      // Port: the file beats -p; no key or a bad value keeps -p.
      {"", 500, {{"0.0.0.0", 500}}},
      {"Port = 600", 500, {{"0.0.0.0", 600}}},
      {"port = $2B", 500, {{"0.0.0.0", 43}}},
      {"Port = 430 ; main port", 500, {{"0.0.0.0", 500}}},
      {"Port =", 500, {{"0.0.0.0", 500}}},
      {"Port = 65966", 500, {{"0.0.0.0", 430}}},
      {"Port = -1", 500, {{"0.0.0.0", 65535}}},
      {"BIND = 127.0.0.1", 43, {{"127.0.0.1", 43}}},
  };
  for (const auto& c : cases) {
    const Loaded loaded = Load("[Daemon]\n" + c.daemon_lines + "\n", c.default_port);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.bindings, c.expected) << c.daemon_lines;
  }
}

TEST(LoadConfigTest, DatabaseSettings) {
  const Loaded defaults = Load("[Other]\nUseMySQL = 1\n");
  EXPECT_TRUE(defaults.ok);
  EXPECT_FALSE(defaults.settings.UseMySQL);
  EXPECT_EQ(defaults.settings.MySQLHost, "localhost");
  EXPECT_EQ(defaults.settings.MySQLDatabase, "whois");
  EXPECT_EQ(defaults.settings.MySQLUser, "whois");
  EXPECT_EQ(defaults.settings.MySQLPassword, "");
  EXPECT_EQ(defaults.settings.ListenQueue, 4096);
  EXPECT_EQ(defaults.bindings, (Bindings{{"0.0.0.0", 43}}));

  const Loaded set = Load(
      "[daemon]\nusemysql = 1\nMySQLDB = db.example\nMySQLScheme = 'registry'\n"
      "MySQLUser = \"reader\"\nMySQLPwd = s3cret ; with a semicolon\nListenQueue = 15\n");
  EXPECT_TRUE(set.settings.UseMySQL);
  EXPECT_EQ(set.settings.MySQLHost, "db.example");
  EXPECT_EQ(set.settings.MySQLDatabase, "registry");
  EXPECT_EQ(set.settings.MySQLUser, "reader");
  EXPECT_EQ(set.settings.MySQLPassword, "s3cret ; with a semicolon");
  EXPECT_EQ(set.settings.ListenQueue, 15);

  // Present but empty is the empty text, not the default.
  EXPECT_EQ(Load("[Daemon]\nMySQLDB =\n").settings.MySQLHost, "");

  const struct {
    const char* value;
    bool expected;
  } bools[] = {{"1", true}, {"10", true}, {"true", false}, {"yes", false}, {"0", false}, {"", false}};
  for (const auto& b : bools)
    EXPECT_EQ(Load(std::string("[Daemon]\nUseMySQL = ") + b.value + "\n").settings.UseMySQL,
              b.expected)
        << b.value;

  // [ Daemon ] with blanks inside the brackets is another section.
  EXPECT_FALSE(Load("[ Daemon ]\nUseMySQL = 1\n").settings.UseMySQL);
  // ;-comments are no settings.
  EXPECT_EQ(Load("[Daemon]\n;Port=80\n").bindings, (Bindings{{"0.0.0.0", 43}}));
}

TEST(LoadConfigTest, MissingOrUnreadableChangesNothing) {
  TDaemonSettings settings;
  settings.MySQLUser = "kept";
  Bindings bindings{{"1.2.3.4", 5}};
  EXPECT_FALSE(LoadConfig("/nonexistent/vireod.conf", 43, settings, bindings));
  EXPECT_FALSE(LoadConfig("", 43, settings, bindings));
  EXPECT_EQ(settings.MySQLUser, "kept");
  EXPECT_EQ(bindings, (Bindings{{"1.2.3.4", 5}}));
}

TEST(LoadConfigTest, DirectoryPassesTheAccessTestButCannotBeRead) {
  TempDir dir;
  TDaemonSettings settings;
  Bindings bindings;
  EXPECT_THROW(LoadConfig(dir.path(), 43, settings, bindings), EConfigReadError);
}

TEST(LoadConfigTest, FileWithoutReadPermissionCountsAsMissing) {
  // root reads everything; run the check as an unprivileged user.
  TempDir dir;
  const std::string path = dir.File("secret.conf");
  WriteFile(path, "[Daemon]\nPort=1\n");
  chmod(path.c_str(), 0200);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    TDaemonSettings settings;
    Bindings bindings;
    _exit(LoadConfig(path, 43, settings, bindings) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vireod
