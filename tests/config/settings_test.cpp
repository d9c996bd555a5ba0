#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "config/ini_file.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::TempDir;
using testing::WriteFile;
using Bindings = std::vector<Binding>;

struct Loaded {
  bool ok;
  Settings settings;
  const Bindings& bindings() const { return settings.bindings; }
};

Loaded Load(const std::string& text, uint16_t default_port = 43) {
  TempDir dir;
  WriteFile(dir.File("c.conf"), text);
  Loaded loaded{false, {}};
  loaded.settings.config_path = dir.File("c.conf");
  loaded.settings.port = default_port;
  loaded.settings.bindings = {{"untouched", 1}};
  std::string error;
  loaded.ok = LoadDaemonSection(loaded.settings, &error);
  return loaded;
}

TEST(SettingsTest, Bindings) {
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
    EXPECT_EQ(loaded.bindings(), c.expected) << c.daemon_lines;
  }
}

TEST(SettingsTest, DatabaseSettings) {
  const Loaded defaults = Load("[Other]\nUseMySQL = 1\n");
  EXPECT_TRUE(defaults.ok);
  EXPECT_FALSE(defaults.settings.use_mysql);
  EXPECT_EQ(defaults.settings.mysql_host, "localhost");
  EXPECT_EQ(defaults.settings.mysql_database, "whois");
  EXPECT_EQ(defaults.settings.mysql_user, "whois");
  EXPECT_EQ(defaults.settings.mysql_password, "");
  EXPECT_EQ(defaults.settings.listen_queue, 4096);
  EXPECT_EQ(defaults.bindings(), (Bindings{{"0.0.0.0", 43}}));

  const Loaded set = Load(
      "[daemon]\nusemysql = 1\nMySQLDB = db.example\nMySQLScheme = 'registry'\n"
      "MySQLUser = \"reader\"\nMySQLPwd = s3cret ; with a semicolon\nListenQueue = 15\n");
  EXPECT_TRUE(set.settings.use_mysql);
  EXPECT_EQ(set.settings.mysql_host, "db.example");
  EXPECT_EQ(set.settings.mysql_database, "registry");
  EXPECT_EQ(set.settings.mysql_user, "reader");
  EXPECT_EQ(set.settings.mysql_password, "s3cret ; with a semicolon");
  EXPECT_EQ(set.settings.listen_queue, 15);

  EXPECT_EQ(set.settings.mysql_hosts, (std::vector<DatabaseHost>{{"db.example", 0, "db.example"}}));
  EXPECT_EQ(defaults.settings.mysql_hosts,
            (std::vector<DatabaseHost>{{"localhost", 0, "localhost"}}));

  // Present but empty is the empty text, not the default.
  EXPECT_EQ(Load("[Daemon]\nMySQLDB =\n").settings.mysql_host, "");
  EXPECT_EQ(Load("[Daemon]\nMySQLDB =\n").settings.mysql_hosts,
            (std::vector<DatabaseHost>{{"", 0, ""}}));

  const struct {
    const char* value;
    bool expected;
  } bools[] = {{"1", true},    {"10", true}, {"true", false},
               {"yes", false}, {"0", false}, {"", false}};
  for (const auto& b : bools)
    EXPECT_EQ(Load(std::string("[Daemon]\nUseMySQL = ") + b.value + "\n").settings.use_mysql,
              b.expected)
        << b.value;

  // [ Daemon ] with blanks inside the brackets is another section.
  EXPECT_FALSE(Load("[ Daemon ]\nUseMySQL = 1\n").settings.use_mysql);
  // ;-comments are no settings.
  EXPECT_EQ(Load("[Daemon]\n;Port=80\n").bindings(), (Bindings{{"0.0.0.0", 43}}));
}

TEST(SettingsTest, ConnectionAndServiceKeys) {
  const Settings defaults = Load("[Daemon]\n").settings;
  EXPECT_EQ(defaults.timeout, 60);
  EXPECT_EQ(defaults.max_connections, 0);
  EXPECT_EQ(defaults.max_connections_per_ip, 32);
  EXPECT_EQ(defaults.rate_limit, 0);
  EXPECT_EQ(defaults.mysql_connections, 1);
  EXPECT_FALSE(defaults.idn_lookup);
  EXPECT_FALSE(defaults.proxy_protocol);
  EXPECT_TRUE(defaults.trusted_proxies.empty());
  EXPECT_EQ(defaults.rdap_port, 0);
  EXPECT_EQ(defaults.metrics_bind, "127.0.0.1");
  EXPECT_FALSE(defaults.redact_contacts);
  EXPECT_EQ(defaults.redacted_text, "REDACTED FOR PRIVACY");

  const Settings set = Load(
                           "[Daemon]\nTimeout = 0\nMaxConnections = 100\nMaxConnectionsPerIP = 0\n"
                           "RateLimit = $10\nMySQLConnections = 4\nIdnLookup = 1\n"
                           "ProxyProtocol = 1\nTrustedProxies = 10.0.0.0/8, [2001:db8::1]\n"
                           "RdapPort = 8080\nRdapBind = ::1\nMetricsPort = 9100\n"
                           "Disclaimer = \"Line one\\nLine two\"\n")
                           .settings;
  EXPECT_EQ(set.timeout, 0);
  EXPECT_EQ(set.max_connections, 100);
  EXPECT_EQ(set.max_connections_per_ip, 0);
  EXPECT_EQ(set.rate_limit, 16);
  EXPECT_EQ(set.mysql_connections, 4);
  EXPECT_TRUE(set.idn_lookup);
  EXPECT_TRUE(set.proxy_protocol);
  EXPECT_TRUE(set.trusted_proxies.Contains(*IpAddress::Parse("10.9.8.7")));
  EXPECT_TRUE(set.trusted_proxies.Contains(*IpAddress::Parse("2001:db8::1")));
  EXPECT_FALSE(set.trusted_proxies.Contains(*IpAddress::Parse("192.0.2.1")));
  EXPECT_EQ(set.rdap_port, 8080);
  EXPECT_EQ(set.rdap_bindings, (Bindings{{"::1", 8080}}));
  EXPECT_EQ(set.metrics_port, 9100);
  EXPECT_EQ(set.disclaimer, "Line one\nLine two");
}

TEST(SettingsTest, RecordCacheKeys) {
  const struct {
    const char* lines;
    int seconds, mebibytes;
  } cases[] = {
      {"", 0, 64},
      {"RecordCacheSeconds = 30\nRecordCacheSize = 8", 30, 8},
      {"RecordCacheSeconds = 86400\nRecordCacheSize = 65536", 86400, 65536},
      // Out of range or no number: the default (off, 64 MiB), with a warning.
      {"RecordCacheSeconds = 86401\nRecordCacheSize = 0", 0, 64},
      {"RecordCacheSeconds = -1\nRecordCacheSize = 65537", 0, 64},
      {"RecordCacheSeconds = soon\nRecordCacheSize = big", 0, 64},
  };
  for (const auto& c : cases) {
    const Settings settings = Load(std::string("[Daemon]\n") + c.lines + "\n").settings;
    EXPECT_EQ(settings.record_cache_seconds, c.seconds) << c.lines;
    EXPECT_EQ(settings.record_cache_size, c.mebibytes) << c.lines;
  }
}

TEST(SettingsTest, MaxConfigSize) {
  EXPECT_EQ(Load("[Daemon]\n").settings.max_config_size, kDefaultMaxConfigSize);
  EXPECT_EQ(Load("[Daemon]\nMaxConfigSize = 1024\n").settings.max_config_size, 1024u);
  EXPECT_EQ(Load("[Daemon]\nMaxConfigSize = 0\n").settings.max_config_size, kDefaultMaxConfigSize);
  EXPECT_EQ(Load("[Daemon]\nMaxConfigSize = -5\n").settings.max_config_size, kDefaultMaxConfigSize);
}

// Whatever sits at the path, the load neither blocks nor reads without
// bound: anything but a readable regular file within the size limit stops
// the start as a missing file does, and changes nothing.
TEST(SettingsTest, NothingButARegularFileWithinTheLimitIsLoaded) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.File("zero").c_str()), 0);
  {
    const int fd = open(dir.File("huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kDefaultMaxConfigSize) + 1), 0);
    close(fd);
  }
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/nonexistent/vireod.conf", "No such file or directory"},
      {"", "No such file or directory"},
      {dir.path(), "Not a regular file"},
      {dir.File("fifo"), "Not a regular file"},
      {dir.File("zero"), "Not a regular file"},
      {dir.File("huge"), "Larger than 268435456 bytes"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.config_path = c.path;
    settings.mysql_user = "kept";
    settings.bindings = {{"1.2.3.4", 5}};
    std::string error;
    EXPECT_FALSE(LoadDaemonSection(settings, &error)) << c.path;
    EXPECT_EQ(error, c.reason) << c.path;
    EXPECT_EQ(settings.mysql_user, "kept");
    EXPECT_EQ(settings.bindings, (Bindings{{"1.2.3.4", 5}}));
  }
}

TEST(SettingsTest, FileWithoutReadPermissionCountsAsMissing) {
  // root reads everything; run the check as an unprivileged user.
  TempDir dir;
  const std::string path = dir.File("secret.conf");
  WriteFile(path, "[Daemon]\nPort=1\n");
  chmod(path.c_str(), 0200);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    Settings settings;
    settings.config_path = path;
    std::string error;
    _exit(LoadDaemonSection(settings, &error) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A load of `text`: whether it succeeded, and its problems as
// "LINE: warning|error: MESSAGE".
struct Checked {
  bool ok = false;
  Settings settings;
  std::vector<std::string> problems;
};
// `port_option`: the value of -p.
Checked LoadText(const std::string& text, LoadPurpose purpose = LoadPurpose::kStart,
                 std::optional<int32_t> port_option = std::nullopt) {
  TempDir dir;
  WriteFile(dir.File("c.conf"), text);
  Checked checked;
  checked.settings.config_path = dir.File("c.conf");
  if (port_option) {
    checked.settings.port_option = port_option;
    checked.settings.port = static_cast<uint16_t>(*port_option);
  }
  std::string error;
  std::vector<ConfigProblem> problems;
  checked.ok = LoadDaemonSection(checked.settings, &error, &problems, purpose);
  EXPECT_EQ(error, "");
  for (const ConfigProblem& problem : problems)
    checked.problems.push_back(ProblemText("F", problem).substr(2));  // without "F:"
  return checked;
}

// MySQLDB as a list: bad items are reported at the key's line and left
// out; a list without a usable host is the default.
TEST(SettingsTest, DatabaseHostList) {
  const struct {
    std::string value;
    std::string host;  // mysql_host
    std::vector<DatabaseHost> hosts;
    std::vector<std::string> problems;
  } cases[] = {
      {"127.0.0.1:3307, [::1]:3308",
       "127.0.0.1:3307, [::1]:3308",
       {{"127.0.0.1", 3307, "127.0.0.1:3307"}, {"::1", 3308, "[::1]:3308"}},
       {}},
      {"replica, db:0, primary",
       "replica, db:0, primary",
       {{"replica", 0, "replica"}, {"primary", 0, "primary"}},
       {"2: warning: 'MySQLDB' holds 'db:0', whose port is no number from 1 to 65535; left out"}},
      {"db:70000, [::1",
       "localhost",
       {{"localhost", 0, "localhost"}},
       {"2: warning: 'MySQLDB' holds 'db:70000', whose port is no number from 1 to 65535; left "
        "out",
        "2: warning: 'MySQLDB' holds '[::1', whose '[' is not closed; left out",
        "2: warning: 'MySQLDB' names no host that can be used; the default applies"}},
  };
  for (const auto& c : cases) {
    const Checked checked = LoadText("[Daemon]\nMySQLDB = " + c.value + "\n");
    EXPECT_TRUE(checked.ok) << c.value;
    EXPECT_EQ(checked.settings.mysql_host, c.host) << c.value;
    EXPECT_EQ(checked.settings.mysql_hosts, c.hosts) << c.value;
    EXPECT_EQ(checked.problems, c.problems) << c.value;
  }
}

// RdapClientHeader: one of two header names, in any case; anything else
// is the default, with a warning.
TEST(SettingsTest, RdapClientHeader) {
  const struct {
    std::string line;
    std::string header;
    std::vector<std::string> problems;
  } cases[] = {
      {"", "X-Forwarded-For", {}},
      {"RdapClientHeader = forwarded", "Forwarded", {}},
      {"RdapClientHeader = X-FORWARDED-FOR", "X-Forwarded-For", {}},
      {"RdapClientHeader = X-Real-IP",
       "X-Forwarded-For",
       {"2: warning: 'RdapClientHeader' holds 'X-Real-IP', neither X-Forwarded-For nor "
        "Forwarded; X-Forwarded-For applies"}},
  };
  for (const auto& c : cases) {
    const Checked checked = LoadText("[Daemon]\n" + c.line + "\n");
    EXPECT_TRUE(checked.ok) << c.line;
    EXPECT_EQ(checked.settings.rdap_client_header, c.header) << c.line;
    EXPECT_EQ(checked.problems, c.problems) << c.line;
  }
}

// RdapProfile and what it needs: a start refuses gtld without RdapTermsUrl
// (RDAP on), and -t warns where the profile's HTTPS is missing.
TEST(SettingsTest, RdapProfile) {
  const std::string kRdap = "RdapPort = 8080\n";  // line 2
  const struct {
    std::string lines;
    RdapProfile profile;
    std::vector<std::string> start;  // the start's problems; an error fails it
    std::vector<std::string> check;  // -t's beyond them
  } cases[] = {
      {"", RdapProfile::kNone, {}, {}},
      {kRdap + "RdapProfile = none", RdapProfile::kNone, {}, {}},
      {kRdap + "RdapProfile =", RdapProfile::kNone, {}, {}},
      {kRdap + "RdapProfile = GTLD\nRdapTermsUrl = https://r.example/terms\nRdapBaseUrl = "
               "https://rdap.example/",
       RdapProfile::kGtld,
       {},
       {}},
      {kRdap + "RdapProfile = strict",
       RdapProfile::kNone,
       {"3: warning: 'RdapProfile' holds 'strict', neither none nor gtld; none applies"},
       {}},
      {kRdap + "RdapProfile = gtld\nRdapBaseUrl = https://rdap.example/",
       RdapProfile::kGtld,
       {"3: error: 'RdapProfile = gtld' without 'RdapTermsUrl': the profile's responses link "
        "their terms of service"},
       {}},
      // RDAP off: nothing to hold to anything.
      {"RdapProfile = gtld", RdapProfile::kGtld, {}, {}},
      {kRdap + "RdapProfile = gtld\nRdapTermsUrl = https://r.example/terms",
       RdapProfile::kGtld,
       {},
       {"3: warning: 'RdapProfile = gtld' over plain HTTP: the profile requires HTTPS "
        "(RdapCertificate and RdapKey, or an https:// RdapBaseUrl behind a proxy that ends TLS)"}},
      {kRdap + "RdapProfile = gtld\nRdapTermsUrl = ftp://r.example/terms\nRdapBaseUrl = "
               "HTTP://rdap.example/\nRedactContacts = 1\nRedactEmailText = write to us",
       RdapProfile::kGtld,
       {"4: warning: 'RdapTermsUrl' holds 'ftp://r.example/terms', no http:// or https:// URL"},
       {"3: warning: 'RdapProfile = gtld' with an http:// 'RdapBaseUrl': the profile requires "
        "HTTPS",
        "3: warning: 'RdapProfile = gtld' with 'RedactContacts': RDAP offers no way to reach a "
        "contact whose e-mail it leaves out; set 'RedactEmailText' to a web address or an e-mail "
        "address"}},
  };
  for (const auto& c : cases) {
    const Checked start = LoadText("[Daemon]\n" + c.lines + "\n", LoadPurpose::kStart);
    const bool refused = !c.start.empty() && c.start[0].find(": error: ") != std::string::npos;
    EXPECT_EQ(start.ok, !refused) << c.lines;
    EXPECT_EQ(start.settings.rdap_profile, c.profile) << c.lines;
    EXPECT_EQ(start.problems, c.start) << c.lines;
    const Checked check = LoadText("[Daemon]\n" + c.lines + "\n", LoadPurpose::kCheck);
    std::vector<std::string> expected = c.start;
    expected.insert(expected.end(), c.check.begin(), c.check.end());
    std::stable_sort(
        expected.begin(), expected.end(),
        [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    EXPECT_EQ(check.problems, expected) << c.lines;
    EXPECT_EQ(check.ok, !refused) << c.lines;
  }
}

// RedactEmailText as RDAP's contact-uri: a web address or mailto as it is,
// an e-mail address made a mailto: URI, nothing else.
TEST(SettingsTest, ContactUri) {
  const struct {
    std::string text;
    std::optional<std::string> uri;
  } cases[] = {
      {"https://registry.example/contact", "https://registry.example/contact"},
      {"HTTP://registry.example/contact?d=x%20y", "HTTP://registry.example/contact?d=x%20y"},
      {"mailto:privacy@registry.example", "mailto:privacy@registry.example"},
      {"privacy@registry.example", "mailto:privacy@registry.example"},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"Contact the registrar", std::nullopt},
      {"https://registry.example/a b", std::nullopt},
      {"https://registry.example/\"x\"", std::nullopt},
      {"https://registry.example/\xC3\xA4", std::nullopt},
      {"a@b@registry.example", std::nullopt},
      {"@registry.example", std::nullopt},
      {"privacy@localhost", std::nullopt},
      {"privacy@registry.example.", std::nullopt},
      {"x:y@registry.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ContactUri(c.text), c.uri) << c.text;
}

TEST(SettingsTest, OperationKeys) {
  const Settings defaults = LoadText("[Daemon]\n").settings;
  EXPECT_FALSE(defaults.append_log);
  EXPECT_EQ(defaults.pid_file, "");
  EXPECT_EQ(defaults.mysql_password_file, "");
  const Settings set =
      LoadText("[Daemon]\nAppendLog = 1\nPidFile = /run/vireod/vireod.pid\n").settings;
  EXPECT_TRUE(set.append_log);
  EXPECT_EQ(set.pid_file, "/run/vireod/vireod.pid");
}

TEST(SettingsTest, PasswordFile) {
  TempDir credentials;
  const std::string kSecret = "s3cret";
  const struct {
    std::string daemon_lines;  // FILE: an absolute path in `credentials`
    std::string content;       // of FILE, and of "db-password" there
    const char* credentials_directory;
    bool ok;
    std::string password;
    std::vector<std::string> problems;
  } cases[] = {
      {"MySQLPwdFile = FILE", "s3cret\n", nullptr, true, "s3cret", {}},
      {"MySQLPwdFile = FILE", "s3cret\r\n", nullptr, true, "s3cret", {}},
      {"MySQLPwdFile = FILE", "s3cret\r", nullptr, true, "s3cret", {}},
      {"MySQLPwdFile = FILE", "s3cret", nullptr, true, "s3cret", {}},
      // One line end only, and nothing else is trimmed.
      {"MySQLPwdFile = FILE", " s3cret \n\n", nullptr, true, " s3cret \n", {}},
      {"MySQLPwdFile = FILE", "\n", nullptr, true, "", {}},
      {"MySQLPwdFile = db-password", "s3cret\n", "CREDS", true, "s3cret", {}},
      {"MySQLPwdFile = db-password",
       "s3cret\n",
       nullptr,
       false,
       "",
       {"3: error: 'MySQLPwdFile': 'db-password' is relative and $CREDENTIALS_DIRECTORY is "
        "not set"}},
      {"MySQLPwdFile = /nonexistent/pw",
       "",
       nullptr,
       false,
       "",
       {"3: error: 'MySQLPwdFile': cannot read /nonexistent/pw: No such file or directory"}},
      {"MySQLPwdFile = CREDS",
       "",
       nullptr,
       false,
       "",
       {"3: error: 'MySQLPwdFile': cannot read CREDS: Not a regular file"}},
      // It wins over MySQLPwd, which it says.
      {"MySQLPwd = other\nMySQLPwdFile = FILE",
       "s3cret",
       nullptr,
       true,
       "s3cret",
       {"4: warning: 'MySQLPwd' is not used: 'MySQLPwdFile' wins"}},
  };
  for (const auto& c : cases) {
    WriteFile(credentials.File("file"), c.content);
    WriteFile(credentials.File("db-password"), c.content);
    chmod(credentials.File("file").c_str(), 0600);
    chmod(credentials.File("db-password").c_str(), 0600);
    std::string lines = ReplaceAll(c.daemon_lines, "FILE", credentials.File("file"));
    lines = ReplaceAll(lines, "CREDS", credentials.path());
    const ScopedEnv env("CREDENTIALS_DIRECTORY",
                        c.credentials_directory != nullptr ? credentials.path().c_str() : nullptr);
    const Checked checked = LoadText("[Daemon]\nUseMySQL = 1\n" + lines + "\n");
    std::vector<std::string> expected;
    for (const std::string& problem : c.problems)
      expected.push_back(ReplaceAll(problem, "CREDS", credentials.path()));
    EXPECT_EQ(checked.ok, c.ok) << c.daemon_lines;
    EXPECT_EQ(checked.problems, expected) << c.daemon_lines;
    if (c.ok) {
      EXPECT_EQ(checked.settings.mysql_password, c.password) << c.daemon_lines;
    }
    for (const std::string& problem : checked.problems)
      EXPECT_EQ(problem.find(kSecret), std::string::npos) << problem;
  }
  // Without the database the file is not even opened.
  const Checked unused = LoadText("[Daemon]\nMySQLPwdFile = /nonexistent/pw\n");
  EXPECT_TRUE(unused.ok);
  EXPECT_TRUE(unused.problems.empty());
}

// A password others may read is reported by the start and the check alike.
// Its group may read it when root owns it: the service's group, given the
// secret without the power to change it.
TEST(SettingsTest, PasswordFileOthersMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  const std::string file = dir.File("pw");
  WriteFile(file, "s3cret\n");
  const struct {
    mode_t mode;
    uid_t owner;
    std::string warning;
  } cases[] = {
      {0600, 0, ""},
      {0640, 0, ""},
      {0440, 0, ""},
      {0400, 65534, ""},
      {0600, 65534, ""},
      {0604, 0, "may be read by any user (mode 0604)"},
      {0644, 65534, "may be read by any user (mode 0644)"},
      {0640, 65534, "may be read by its group (mode 0640) and root does not own it"},
      {0440, 65534, "may be read by its group (mode 0440) and root does not own it"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::vector<std::string> expected;
    if (!c.warning.empty())
      expected.push_back("3: warning: 'MySQLPwdFile': " + file + " " + c.warning);
    for (const LoadPurpose purpose : {LoadPurpose::kStart, LoadPurpose::kCheck}) {
      const Checked checked =
          LoadText("[Daemon]\nUseMySQL = 1\nMySQLPwdFile = " + file + "\n", purpose);
      EXPECT_TRUE(checked.ok) << c.mode;
      EXPECT_EQ(checked.problems, expected) << c.mode;
      EXPECT_EQ(checked.settings.mysql_password, "s3cret");
    }
  }
}

// What only -t reports: the start itself finds these when it binds or
// starts RDAP.
TEST(SettingsTest, CheckFindsWhatTheStartRefusesLater) {
  TempDir dir;
  WriteFile(dir.File("cert.pem"), "-----BEGIN CERTIFICATE-----\n");
  WriteFile(dir.File("key.pem"), "-----BEGIN PRIVATE KEY-----\n");
  WriteFile(dir.File("empty.pem"), "");
  const struct {
    std::string daemon_lines;
    std::vector<std::string> problems;
  } cases[] = {
      {"Bind = 127.0.0.1, ::1, [::2]", {}},
      {"Bind = 127.0.0.1, localhost, 300.1.1.1",
       {"2: error: 'Bind' holds 'localhost', which is no IPv4 or IPv6 address",
        "2: error: 'Bind' holds '300.1.1.1', which is no IPv4 or IPv6 address"}},
      // RDAP and metrics keys count only when their listener is on.
      {"RdapBind = nohost\nRdapCertificate = CERT\nMetricsBind = nohost", {}},
      {"RdapPort = 8080\nRdapBind = nohost",
       {"3: error: 'RdapBind' holds 'nohost', which is no IPv4 or IPv6 address"}},
      {"MetricsPort = 9143\nMetricsBind = ::1::2",
       {"3: error: 'MetricsBind' holds '::1::2', which is no IPv4 or IPv6 address"}},
      {"RdapPort = 8080\nRdapCertificate = CERT\nRdapKey = KEY", {}},
      {"RdapPort = 8080\nRdapCertificate = CERT",
       {"3: error: 'RdapCertificate' without 'RdapKey': RDAP over HTTPS needs both"}},
      {"RdapPort = 8080\nRdapKey = KEY",
       {"3: error: 'RdapKey' without 'RdapCertificate': RDAP over HTTPS needs both"}},
      {"RdapPort = 8080\nRdapCertificate = CERT\nRdapKey = /nonexistent/key.pem",
       {"4: error: cannot read /nonexistent/key.pem: No such file or directory"}},
      {"RdapPort = 8080\nRdapCertificate = DIR/empty.pem\nRdapKey = KEY",
       {"3: error: DIR/empty.pem is empty"}},
  };
  for (const auto& c : cases) {
    std::string lines = ReplaceAll(c.daemon_lines, "CERT", dir.File("cert.pem"));
    lines = ReplaceAll(ReplaceAll(lines, "KEY", dir.File("key.pem")), "DIR", dir.path());
    const Checked start = LoadText("[Daemon]\n" + lines + "\n", LoadPurpose::kStart);
    EXPECT_TRUE(start.ok) << c.daemon_lines;
    EXPECT_TRUE(start.problems.empty()) << c.daemon_lines;
    const Checked check = LoadText("[Daemon]\n" + lines + "\n", LoadPurpose::kCheck);
    std::vector<std::string> expected;
    for (const std::string& problem : c.problems)
      expected.push_back(ReplaceAll(problem, "DIR", dir.path()));
    EXPECT_EQ(check.ok, c.problems.empty()) << c.daemon_lines;
    EXPECT_EQ(check.problems, expected) << c.daemon_lines;
  }
}

// Mistakes a start accepts, and what -t says of them: a slip in the name
// of [Daemon] (the start says so too, and goes on), no [Daemon] at all, a
// port the start silently makes another, listeners the start cannot bind.
TEST(SettingsTest, CheckCatchesTheGraveMistakes) {
  const std::string kNoDaemon =
      " warning: no section [Daemon]: every key has its default (WHOIS on 0.0.0.0:43, no "
      "database)";
  const struct {
    std::string text;
    std::optional<int32_t> port_option;  // -p
    std::vector<std::string> check;      // "!" first: the check fails
    std::vector<std::string> start;
  } cases[] = {
      // Within two edits of Daemon, ASCII case ignored, and holding a Daemon key.
      {"[Deamon]\nPort = 4343\nUseMySQL = 1\n",
       {},
       {"!",
        "1: error: section [Deamon] is a domain record, yet holds 'Port': did you mean "
        "[Daemon]?"},
       {"1: warning: section [Deamon] is a domain record, yet holds 'Port': did you mean "
        "[Daemon]?"}},
      {"[example.com]\nrName = x\n[ daemon ]\nrName = y\nbind = 127.0.0.1\n",
       {},
       {"!",
        "3: error: section [ daemon ] is a domain record, yet holds 'bind': did you mean "
        "[Daemon]?"},
       {"3: warning: section [ daemon ] is a domain record, yet holds 'bind': did you mean "
        "[Daemon]?"}},
      {"[Daemon]\nBind = 127.0.0.1\n[DAEMNO]\nTimeout = 5\n[Daemons]\nRateLimit = 9\n",
       {},
       {"!",
        "3: error: section [DAEMNO] is a domain record, yet holds 'Timeout': did you mean "
        "[Daemon]?",
        "5: error: section [Daemons] is a domain record, yet holds 'RateLimit': did you mean "
        "[Daemon]?"},
       {"3: warning: section [DAEMNO] is a domain record, yet holds 'Timeout': did you mean "
        "[Daemon]?",
        "5: warning: section [Daemons] is a domain record, yet holds 'RateLimit': did you mean "
        "[Daemon]?"}},
      // Records: near names without Daemon keys, Daemon keys under far names.
      {"[demon]\nrName = x\n[Dae]\nrName = y\n[daemon.example]\nPort = 1\n", {}, {kNoDaemon}, {}},
      {"",
       4343,
       {" warning: no section [Daemon]: every key has its default (WHOIS on "
        "0.0.0.0:4343, no database)"},
       {}},
      // Ports outside 1 to 65535: the file's, or -p's when the file has none.
      {"[Daemon]\nPort = 70000\n",
       {},
       {"2: warning: 'Port = 70000' is outside 1 to 65535: WHOIS listens on port 4464 (its low "
        "16 bits)"},
       {}},
      {"[Daemon]\nPort = $0\n",
       4343,
       {"2: warning: 'Port = $0' is outside 1 to 65535: WHOIS listens on port 0, one the system "
        "picks"},
       {}},
      {"[Daemon]\nPort = -1\n",
       {},
       {"2: warning: 'Port = -1' is outside 1 to 65535: WHOIS listens on port 65535 (its low 16 "
        "bits)"},
       {}},
      {"[Daemon]\n",
       99999,
       {" warning: '-p 99999' is outside 1 to 65535: WHOIS listens on port 34463 (its low 16 "
        "bits)"},
       {}},
      {"[Daemon]\nPort = 4343\n", 99999, {}, {}},
      // Listeners that overlap: the same port on the same address, or on
      // the wildcard of the same family.
      {"[Daemon]\nBind = 127.0.0.1, ::1, 0.0.0.0, [::1]\n",
       {},
       {"!",
        "2: error: 'Bind': the WHOIS binding 0.0.0.0:43 overlaps the WHOIS binding "
        "127.0.0.1:43; the start cannot bind both",
        "2: error: 'Bind': the WHOIS binding [::1]:43 overlaps the WHOIS binding [::1]:43; the "
        "start cannot bind both"},
       {}},
      {"[Daemon]\nBind = 127.0.0.1, ::\nRdapPort = 43\nRdapBind = 127.0.0.2, ::1\n",
       {},
       {"!",
        "3: error: 'RdapPort': the RDAP binding [::1]:43 overlaps the WHOIS binding [::]:43; "
        "the start cannot bind both"},
       {}},
      {"[Daemon]\nBind = 127.0.0.1\nRdapPort = 43\n",
       {},
       {"!",
        "3: error: 'RdapPort': the RDAP binding 0.0.0.0:43 overlaps the WHOIS binding "
        "127.0.0.1:43; the start cannot bind both"},
       {}},
      {"[Daemon]\nBind = ,::1\nMetricsPort = 43\n",
       {},
       {"!",
        "3: error: 'MetricsPort': the metrics binding 127.0.0.1:43 overlaps the WHOIS "
        "binding 0.0.0.0:43; the start cannot bind both"},
       {}},
      {"[Daemon]\nRdapPort = 9090\nRdapBind = ::\nMetricsPort = 9090\nMetricsBind = ::1\n",
       {},
       {"!",
        "4: error: 'MetricsPort': the metrics binding [::1]:9090 overlaps the RDAP binding "
        "[::]:9090; the start cannot bind both"},
       {}},
      // Apart: other ports, other families, an RDAP listener that is off,
      // port 0 (a new port for each socket).
      {"[Daemon]\nBind = ::1\nRdapBind = ::1\nRdapPort = 8080\nMetricsPort = 43\n", {}, {}, {}},
      {"[Daemon]\nBind = 127.0.0.1\nRdapBind = 127.0.0.1\nMetricsPort = 9100\n",
       9100,
       {"!",
        "4: error: 'MetricsPort': the metrics binding 127.0.0.1:9100 overlaps the WHOIS "
        "binding 127.0.0.1:9100; the start cannot bind both"},
       {}},
      {"[Daemon]\nBind = 127.0.0.1, 127.0.0.1\nPort = 0\n",
       {},
       {"3: warning: 'Port = 0' is outside 1 to 65535: WHOIS listens on port 0, one the system "
        "picks"},
       {}},
  };
  for (const auto& c : cases) {
    const bool fails = !c.check.empty() && c.check.front() == "!";
    const std::vector<std::string> check_problems(c.check.begin() + (fails ? 1 : 0), c.check.end());
    const Checked check = LoadText(c.text, LoadPurpose::kCheck, c.port_option);
    EXPECT_EQ(check.ok, !fails) << c.text;
    EXPECT_EQ(check.problems, check_problems) << c.text;
    const Checked start = LoadText(c.text, LoadPurpose::kStart, c.port_option);
    EXPECT_TRUE(start.ok) << c.text;
    EXPECT_EQ(start.problems, c.start) << c.text;
  }
}

TEST(SettingsTest, AppendLogIsReadBeforeTheLoad) {
  const struct {
    const char* text;
    bool append;
  } cases[] = {
      {"[Daemon]\nAppendLog = 1\n", true},
      {"[daemon]\nappendlog = 10\n", true},
      {"[Daemon]\nAppendLog = 0\nAppendLog = 1\n", false},
      {"[Daemon]\nAppendLog = yes\n", false},
      {"[Daemon]\nAppendLog =\n", false},
      {"[Other]\nAppendLog = 1\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.File("c.conf"), c.text);
    EXPECT_EQ(ReadAppendLog(dir.File("c.conf")), c.append) << c.text;
  }
  TempDir dir;
  EXPECT_FALSE(ReadAppendLog(dir.File("missing.conf")));
  EXPECT_FALSE(ReadAppendLog(dir.path()));
  EXPECT_FALSE(ReadAppendLog(""));
}

}  // namespace
}  // namespace vireod
