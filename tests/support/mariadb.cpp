#include "support/mariadb.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

std::string Dir() { return VIREOD_MARIADB_DIR; }
std::string Script() { return SourceDir() + "/tests/support/mariadb.sh"; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool RunScript(const std::string& command) {
  const std::string line = Script() + " " + command + " " + Dir() + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

}  // namespace

uint16_t MariaDb::Port() { return static_cast<uint16_t>(std::stoi(ReadFile(Dir() + "/port"))); }
std::string MariaDb::Password() { return Trimmed(ReadFile(Dir() + "/password")); }
std::string MariaDb::Socket() { return Trimmed(ReadFile(Dir() + "/socket")); }

bool MariaDb::Sql(std::string_view statements) {
  const std::string command = Script() + " sql " + Dir() + " >/dev/null";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  fwrite(statements.data(), 1, statements.size(), pipe);
  return pclose(pipe) == 0;
}

bool MariaDb::Start() { return RunScript("start"); }
bool MariaDb::Stop() { return RunScript("stop"); }
bool MariaDb::Kill() { return RunScript("kill"); }
bool MariaDb::Pause() { return RunScript("pause"); }
bool MariaDb::Resume() { return RunScript("resume"); }

std::map<std::string, std::string> MariaDb::ClientEnv() {
  return {{"MYSQL_TCP_PORT", std::to_string(Port())}, {"MYSQL_UNIX_PORT", Socket()}};
}

std::string MariaDb::DaemonKeys(std::string_view password, std::string_view database) {
  return "UseMySQL = 1\nMySQLDB = 127.0.0.1\nMySQLScheme = " + std::string(database) +
         "\nMySQLUser = whois\nMySQLPwd = " +
         (password.empty() ? Password() : std::string(password)) + "\n";
}

bool MariaDb::CreateCaseInsensitiveTable(std::string_view name) {
  const std::string db(name);
  return Sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
             " CHARACTER SET utf8mb4; CREATE TABLE " + db + ".whois LIKE whois; ALTER TABLE " + db +
             ".whois MODIFY domain_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE "
             "utf8mb4_unicode_ci NOT NULL; GRANT SELECT ON " +
             db + ".* TO 'whois'@'localhost', 'whois'@'127.0.0.1';");
}

}  // namespace vireod::testing
