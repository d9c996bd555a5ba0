#include "logging/event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/program_name.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(ProgramNameTest, LogFileNameReplacesTheExtension) {
  const struct {
    const char* program;
    const char* log;
  } cases[] = {
      {"vireod", "vireod.log"},     {"vireod.bin", "vireod.log"}, {"a.b.c", "a.b.log"},
      {"", ".log"},                 {".hidden", ".log"},          {"vireod.", "vireod.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFileNameFor(c.program), c.log) << c.program;
}

TEST(ProgramNameTest, BaseNameTakesTheLastComponent) {
  EXPECT_EQ(BaseName("/usr/local/sbin/vireod"), "vireod");
  EXPECT_EQ(BaseName("C:\\bin\\vireod.exe"), "vireod.exe");
  EXPECT_EQ(BaseName("vireod"), "vireod");
  EXPECT_EQ(BaseName("/dir/"), "");
}

TEST(ProgramNameTest, ProgramPathIsTheRunningExecutable) {
  EXPECT_EQ(BaseName(ProgramPath()), "logging_test");
}

TEST(EventLogTest, LineFormat) {
  TempDir dir;
  TEventLog log;
  log.Identification = "vireod";
  log.SetFileName(dir.File("a.log"));
  log.Info("Start");
  log.Warning("w");
  log.Error("e");
  log.Debug("d");
  log.CustomLogType = 7;
  log.Log(etCustom, "c");
  log.Logf(etWarning, "Can't connect to database %s as user %s", "db", "whois");
  log.Info("bytes\r\x01 kept %s");

  const std::string text = ReadFile(dir.File("a.log"));
  const std::regex line(
      R"(vireod \[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ([A-Za-z ()0-9]+)\] ([^\n]*)\n)");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Info", "Start"},
      {"Warning", "w"},
      {"Error", "e"},
      {"Debug", "d"},
      {"Custom (7)", "c"},
      {"Warning", "Can't connect to database db as user whois"},
      {"Info", "bytes\r\x01 kept %s"},
  };
  auto it = std::sregex_iterator(text.begin(), text.end(), line);
  size_t consumed = 0;
  for (const auto& [type, message] : expected) {
    ASSERT_NE(it, std::sregex_iterator()) << text;
    EXPECT_EQ(it->position(), static_cast<long>(consumed));
    EXPECT_EQ((*it)[8], type);
    EXPECT_EQ((*it)[9], message);
    consumed += static_cast<size_t>(it->length());
    ++it;
  }
  EXPECT_EQ(consumed, text.size());
}

TEST(EventLogTest, TimeStampIsLocalTimeWithMilliseconds) {
  const std::string stamp = FormatTimeStamp();
  ASSERT_EQ(stamp.size(), 23u) << stamp;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char date[16];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  // Midnight may pass between the two readings.
  if (local.tm_hour != 0 || local.tm_min != 0) {
    EXPECT_EQ(stamp.substr(0, 10), date);
  }
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << stamp;
}

TEST(EventLogTest, WritingToAnInactiveLogOpensIt) {
  TempDir dir;
  TEventLog log;
  log.SetFileName(dir.File("b.log"));
  EXPECT_FALSE(log.Active());
  log.Info("Stop");
  EXPECT_TRUE(log.Active());
  EXPECT_NE(ReadFile(dir.File("b.log")).find("] Stop\n"), std::string::npos);
}

TEST(EventLogTest, EmptyIdentificationTakesTheProgramName) {
  TempDir dir;
  TEventLog log;
  log.SetFileName(dir.File("c.log"));
  log.SetActive(true);
  EXPECT_EQ(log.Identification, "logging_test");

  TEventLog file_type;
  file_type.SetLogType(ltFile);
  file_type.SetFileName(dir.File("d.log"));
  file_type.Info("x");
  EXPECT_EQ(file_type.Identification, "");
  EXPECT_EQ(ReadFile(dir.File("d.log")).substr(0, 2), " [");
}

TEST(EventLogTest, DefaultFileNameIsInTheWorkingDirectory) {
  TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    TEventLog log;
    log.Info("here");
    EXPECT_EQ(log.FileName(), "logging_test.log");
  }
  EXPECT_NE(ReadFile(dir.File("logging_test.log")).find("here"), std::string::npos);
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(EventLogTest, TwoLogsShareOneFileAndOnlyTheFirstOpeningEmptiesIt) {
  TempDir dir;
  const std::string path = dir.File("shared.log");
  testing::WriteFile(path, "left over from an earlier run\n");

  TEventLog host, module;
  host.SetFileName(path);
  module.SetFileName(path);
  host.Info("host 1");
  module.Info("module 1");  // must not empty what the host wrote
  host.Info("host 2");
  module.SetActive(false);
  module.Info("module 2");  // reopening in the same run appends
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("left over"), std::string::npos);
  const auto order = {"host 1", "module 1", "host 2", "module 2"};
  size_t at = 0;
  for (const char* message : order) {
    const size_t found = text.find(message, at);
    ASSERT_NE(found, std::string::npos) << message << " in\n" << text;
    at = found;
  }
}

TEST(EventLogTest, CreatedFileIsNotWritableByOthers) {
  TempDir dir;
  const mode_t old_mask = umask(0);  // as the detached service runs
  {
    TEventLog log;
    log.SetFileName(dir.File("mode.log"));
    log.Info("x");
  }
  umask(old_mask);
  struct stat st{};
  ASSERT_EQ(stat(dir.File("mode.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(EventLogTest, UncreatableFileRaisesAndLaterEntriesRetry) {
  TempDir dir;
  TEventLog log;
  const std::string missing = dir.File("no/such/dir.log");
  log.SetFileName(missing);
  try {
    log.SetActive(true);
    FAIL() << "no error";
  } catch (const ELogError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + missing + "\"");
  }
  EXPECT_FALSE(log.Active());
  EXPECT_THROW(log.Info("x"), ELogError);
  std::filesystem::create_directories(dir.File("no/such"));
  log.Info("now it works");
  EXPECT_NE(ReadFile(missing).find("now it works"), std::string::npos);
}

TEST(EventLogTest, SettingsAreRefusedWhileActive) {
  TempDir dir;
  TEventLog log;
  log.SetFileName(dir.File("e.log"));
  log.SetActive(true);
  for (auto change : {+[](TEventLog& l) { l.SetFileName("x.log"); },
                      +[](TEventLog& l) { l.SetLogType(ltFile); }}) {
    try {
      change(log);
      ADD_FAILURE() << "accepted";
    } catch (const ELogError& e) {
      EXPECT_STREQ(e.what(), "Operation not allowed when eventlog is active.");
    }
  }
  log.SetActive(false);
  EXPECT_NO_THROW(log.SetFileName(dir.File("f.log")));
}

TEST(EventLogTest, FailedWriteIsLostSilentlyUnlessAskedToRaise) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TEventLog log;
  log.SetFileName("/dev/full");
  EXPECT_NO_THROW(log.Info("lost"));
  EXPECT_TRUE(log.Active());
  log.RaiseExceptionOnError = true;
  try {
    log.Info("lost");
    FAIL() << "no error";
  } catch (const ELogError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to log entry (Error: No space left on device)");
  }
}

TEST(EventLogTest, ConcurrentWritersNeverInterleaveLines) {
  TempDir dir;
  TEventLog log;
  log.Identification = "vireod";
  log.SetFileName(dir.File("g.log"));
  log.SetActive(true);
  constexpr int kThreads = 8, kEntries = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      const std::string payload(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) log.Debug(payload);
    });
  for (auto& thread : threads) thread.join();
  const auto entries = testing::ReadLog(dir.File("g.log"));
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
  for (const auto& e : entries) {
    ASSERT_FALSE(e.message.empty());
    EXPECT_EQ(e.message.size(), 200u + static_cast<size_t>(e.message[0] - 'a') * 37);
    EXPECT_EQ(e.message.find_first_not_of(e.message[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace vireod
