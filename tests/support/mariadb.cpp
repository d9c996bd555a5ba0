/*
 * Controls the test database servers by running a shell script with a command and a server
 * directory, and reads port, password and socket from files in that directory. Primary and replica
 * share the same helpers and differ in the directory passed. Batches of SQL go into the script
 * through a pipe, while single values are read back from its output. No value is cached, so a call
 * sees the files as they are at that moment.
 */
#include "support/mariadb.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

std::string Dir() { return VIREOD_MARIADB_DIR; }
std::string ReplicaDir() { return Dir() + "/replica"; }
std::string Script() { return SourceDir() + "/tests/support/mariadb.sh"; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Output is discarded, so the exit status is the only sign of failure. The directory goes to the
// shell unquoted and must hold no spaces or shell characters.
bool RunScript(const std::string& command, const std::string& dir = Dir()) {
  const std::string line = Script() + " " + command + " " + dir + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// The query travels in a file, so its quotes and dollar signs need no shell escaping. A failure
// and an empty result both give an empty string.
std::string QueryValue(const std::string& dir, std::string_view query) {
  TempDir temp;
  WriteFile(temp.File("query.sql"), query);
  const std::string command =
      Script() + " sql " + dir + " -N -B <" + temp.File("query.sql") + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) return "";
  // Columns are separated by tabs and rows by newlines, so the first of either ends the value:
  // "7\tx\n" gives "7".
  return output.substr(0, output.find_first_of("\t\n"));
}

}  // namespace

// No trimming is needed, as stoi stops at the newline; it throws when the file is missing or
// empty.
uint16_t MariaDb::Port() { return static_cast<uint16_t>(std::stoi(ReadFile(Dir() + "/port"))); }
std::string MariaDb::Password() { return Trimmed(ReadFile(Dir() + "/password")); }
std::string MariaDb::Socket() { return Trimmed(ReadFile(Dir() + "/socket")); }

bool MariaDb::Sql(std::string_view statements) {
  const std::string command = Script() + " sql " + Dir() + " >/dev/null";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  fwrite(statements.data(), 1, statements.size(), pipe);
  // Closing the pipe ends the script's input, and pclose then waits for it, so the statements have
  // run by the time this returns.
  return pclose(pipe) == 0;
}

bool MariaDb::Start() { return RunScript("start"); }
bool MariaDb::Stop() { return RunScript("stop"); }
bool MariaDb::Kill() { return RunScript("kill"); }
bool MariaDb::Pause() { return RunScript("pause"); }
bool MariaDb::Resume() { return RunScript("resume"); }

std::string MariaDb::Value(std::string_view query) { return QueryValue(Dir(), query); }

uint16_t MariaDb::ReplicaPort() {
  return static_cast<uint16_t>(std::stoi(ReadFile(ReplicaDir() + "/port")));
}
bool MariaDb::ReplicaStart() { return RunScript("start", ReplicaDir()); }
bool MariaDb::ReplicaStop() { return RunScript("stop", ReplicaDir()); }
bool MariaDb::ReplicaPause() { return RunScript("pause", ReplicaDir()); }
bool MariaDb::ReplicaResume() { return RunScript("resume", ReplicaDir()); }
std::string MariaDb::ReplicaValue(std::string_view query) {
  return QueryValue(ReplicaDir(), query);
}
bool MariaDb::ReplicaApplyStop() { return RunScript("apply-stop", ReplicaDir()); }
bool MariaDb::ReplicaApplyStart() { return RunScript("apply-start", ReplicaDir()); }
bool MariaDb::SyncReplica() { return RunScript("sync"); }

std::map<std::string, std::string> MariaDb::ClientEnv() {
  return {{"MYSQL_TCP_PORT", std::to_string(Port())}, {"MYSQL_UNIX_PORT", Socket()}};
}

// The keys name no port: that comes from MYSQL_TCP_PORT in ClientEnv, so a daemon needs both. An
// empty password means the one from the server's file.
std::string MariaDb::DaemonKeys(std::string_view password, std::string_view database) {
  return "UseMySQL = 1\nMySQLDB = 127.0.0.1\nMySQLScheme = " + std::string(database) +
         "\nMySQLUser = whois\nMySQLPwd = " +
         (password.empty() ? Password() : std::string(password)) + "\n";
}

// The name is pasted into the SQL unquoted, so it must be a plain identifier. Dropping the
// database first lets a test run again.
bool MariaDb::CreateCaseInsensitiveTable(std::string_view name) {
  const std::string db(name);
  return Sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
             " CHARACTER SET utf8mb4; CREATE TABLE " + db + ".whois LIKE whois; ALTER TABLE " + db +
             ".whois MODIFY domain_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE "
             "utf8mb4_unicode_ci NOT NULL; GRANT SELECT ON " +
             db + ".* TO 'whois'@'localhost', 'whois'@'127.0.0.1';");
}

bool MariaDb::CreateRegistryDatabase(std::string_view name, bool grant_all) {
  const std::string db(name);
  const std::string grant = grant_all ? db + ".*" : db + ".whois";
  // LIKE whois must come before USE, while the current database is still the one that holds the
  // model table. USE then makes the statements of rdap.sql create their tables in the new
  // database.
  return Sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
             " CHARACTER SET utf8mb4; CREATE TABLE " + db + ".whois LIKE whois; USE " + db + ";\n" +
             ReadFile(SourceDir() + "/db/rdap.sql") + "\nGRANT SELECT ON " + grant +
             " TO 'whois'@'localhost', 'whois'@'127.0.0.1';");
}

}  // namespace vireod::testing
