/*
 * Covers the names derived from the running program, the local time stamp, and EventLog with the
 * Logger objects that write through it. A Logger adds its identification to each entry, while the
 * EventLog owns the file: it opens it on the first write if need be, empties or keeps it at that
 * first opening, and holds a lock on it while it is open. Most tests write into a fresh TempDir
 * and read the file back to compare whole entries. Some change the working directory or the umask,
 * which belong to the whole process, and put them back before they end.
 */
#include "logging/event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/program_name.h"
#include "logging/time_stamp.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::FullMatch;
using testing::ReadFile;
using testing::TempDir;

// Everything from the last dot on is replaced, so "a.b.c" keeps "a.b". A leading dot counts as
// well: ".hidden" has nothing before it and gives just ".log", as the empty name does.
TEST(ProgramNameTest, LogFileNameReplacesTheExtension) {
  const struct {
    const char* program;
    const char* log;
  } cases[] = {
      {"vireod", "vireod.log"}, {"vireod.bin", "vireod.log"}, {"a.b.c", "a.b.log"}, {"", ".log"},
      {".hidden", ".log"},      {"vireod.", "vireod.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFileNameFor(c.program), c.log) << c.program;
}

// Both slash and backslash separate components, on every platform, and a path that ends in a
// separator has an empty base name.
TEST(ProgramNameTest, BaseNameTakesTheLastComponent) {
  EXPECT_EQ(BaseName("/usr/local/sbin/vireod"), "vireod");
  EXPECT_EQ(BaseName("C:\\bin\\vireod.exe"), "vireod.exe");
  EXPECT_EQ(BaseName("vireod"), "vireod");
  EXPECT_EQ(BaseName("/dir/"), "");
}

// Depends on the test binary being called logging_test; the default log file name expected further
// down depends on it too.
TEST(ProgramNameTest, ProgramPathIsTheRunningExecutable) {
  EXPECT_EQ(BaseName(ProgramPath()), "logging_test");
}

TEST(EventLogTest, LineFormat) {
  TempDir dir;
  EventLog log(dir.File("a.log"));
  Logger logger(log, "vireod");
  logger.Info("Start");
  logger.Warning("w");
  logger.Error("e");
  logger.Debug("d");
  logger.Logf(EventType::kWarning, "Can't connect to database %s as user %s", "db", "whois");
  // Info takes its text literally, unlike Logf: the %s stays, and so do the carriage return and
  // the control byte. Escaping is not done at this level.
  logger.Info("bytes\r\x01 kept %s");
  // Entries longer than the usual ones, alone and two in one write.
  const std::string long_x(3000, 'x'), long_y(700, 'y'), long_z(700, 'z');
  logger.Info(long_x);
  // One call with two messages gives two entries, each with its own header; 700 characters each
  // make the write longer than 1400 bytes.
  logger.Log(EventType::kDebug, {long_y, long_z});
  logger.Log(EventType::kDebug, {"together", ""});

  const std::string text = ReadFile(dir.File("a.log"));
  // Groups 1 to 7 are the parts of the time, 8 the type and 9 the message. The message is [^\n]*
  // so that the carriage return in one of the entries still matches.
  const std::string line =
      R"(vireod \[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ([A-Za-z]+)\] ([^\n]*))";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Info", "Start"},
      {"Warning", "w"},
      {"Error", "e"},
      {"Debug", "d"},
      {"Warning", "Can't connect to database db as user whois"},
      {"Info", "bytes\r\x01 kept %s"},
      {"Info", long_x},
      {"Debug", long_y},
      {"Debug", long_z},
      {"Debug", "together"},
      {"Debug", ""},
  };
  // Every entry one line, and nothing else in the file.
  size_t consumed = 0;
  for (const auto& [type, message] : expected) {
    const size_t end = text.find('\n', consumed);
    ASSERT_NE(end, std::string::npos) << text;
    const auto groups = FullMatch(text.substr(consumed, end - consumed), line);
    ASSERT_TRUE(groups) << text.substr(consumed, end - consumed);
    EXPECT_EQ((*groups)[8], type);
    EXPECT_EQ((*groups)[9], message);
    consumed = end + 1;
  }
  // The loop ends just past the last expected newline, so equality here rules out extra entries or
  // stray bytes.
  EXPECT_EQ(consumed, text.size());
}

TEST(EventLogTest, TimeStampIsLocalTimeWithMilliseconds) {
  char buffer[kMaxStampLength];
  // The string is built from the returned length, so the test does not need the buffer to be
  // null-terminated.
  const std::string stamp(buffer, WriteTimeStamp(StampForm::kLocal, buffer));
  // Ten characters of date, a space and twelve of time, as in "2026-01-01 00:00:00.000", make 23.
  ASSERT_EQ(stamp.size(), 23u) << stamp;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char date[16];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  // Midnight may pass between the two readings.
  if (local.tm_hour != 0 || local.tm_min != 0) {
    // The stamp is taken first. If it read 23:59:59.999 and the clock 00:00:00, the dates would
    // rightly differ, so the first minute of a day is left out.
    EXPECT_EQ(stamp.substr(0, 10), date);
  }
  EXPECT_TRUE(FullMatch(stamp, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")) << stamp;
}

TEST(EventLogTest, WritingToAClosedLogOpensIt) {
  TempDir dir;
  EventLog log(dir.File("b.log"));
  EXPECT_FALSE(log.IsOpen());
  Logger(log, "vireod").Info("Stop");
  EXPECT_TRUE(log.IsOpen());
  // The log is still open here, so the entry must have reached the file without a Close.
  EXPECT_NE(ReadFile(dir.File("b.log")).find("] Stop\n"), std::string::npos);
}

TEST(EventLogTest, DefaultFileNameIsInTheWorkingDirectory) {
  TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    EventLog log;
    Logger(log, "x").Info("here");
    EXPECT_EQ(log.FileName(), "logging_test.log");
  }
  EXPECT_NE(ReadFile(dir.File("logging_test.log")).find("here"), std::string::npos);
  // Restored before dir goes out of scope, so that the process is not left in a directory that is
  // being removed.
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(EventLogTest, TwoIdentificationsShareTheFileAndOnlyTheFirstOpeningEmptiesIt) {
  TempDir dir;
  const std::string path = dir.File("shared.log");
  testing::WriteFile(path, "left over from an earlier run\n");

  EventLog log(path);
  Logger host(log, ""), service(log, "vireod");
  host.Info("host 1");
  service.Info("service 1");
  // Makes the next entry open the file a second time. Emptying it again would lose "host 1" and
  // "service 1"; the first opening has already dropped the left-over line.
  log.Close();
  host.Info("host 2");  // reopening appends
  const auto entries = testing::ReadLog(path);
  ASSERT_EQ(entries.size(), 3u) << ReadFile(path);
  EXPECT_EQ(entries[0].ident, "");
  EXPECT_EQ(entries[0].message, "host 1");
  EXPECT_EQ(entries[1].ident, "vireod");
  EXPECT_EQ(entries[1].message, "service 1");
  EXPECT_EQ(entries[2].message, "host 2");
}

TEST(EventLogTest, AppendingFirstOpeningKeepsTheFile) {
  TempDir dir;
  const std::string path = dir.File("kept.log");
  testing::WriteFile(path, "x [2026-01-01 00:00:00.000 Info] earlier run\n");
  EventLog log(path);
  log.Open(true);
  Logger(log, "x").Info("this run");
  EXPECT_EQ(testing::LogMessages(path), (std::vector<std::string>{"earlier run", "this run"}));
}

// flock locks of two open file descriptions conflict within one process
// too, so two logs here stand for two processes.
TEST(EventLogTest, ALockedFileIsNeitherEmptiedNorWritten) {
  TempDir dir;
  const std::string path = dir.File("held.log");
  testing::WriteFile(path, "x [2026-01-01 00:00:00.000 Info] earlier run\n");
  EventLog holder(path);
  holder.Open(true);
  const std::string before = ReadFile(path);
  // Opening without append is the dangerous case: the lock must be taken before the file is
  // emptied, or the failed attempt would still destroy the holder's entries.
  for (bool append : {false, true}) {
    EventLog second(path);
    try {
      second.Open(append);
      FAIL() << "opened a locked log";
    } catch (const LogInUseError& e) {
      EXPECT_EQ(std::string(e.what()), "log file " + path + " is in use by another process");
    }
    EXPECT_FALSE(second.IsOpen());
    // The write tries to open the file again and meets the same lock, so the error reaches the
    // caller.
    EXPECT_THROW(Logger(second, "x").Info("lost"), LogInUseError);
  }
  EXPECT_EQ(ReadFile(path), before);
  // Rotated away and reopened, the holder locks the new file; the old one is free.
  std::filesystem::rename(path, path + ".1");
  // The lock belongs to the open file, not to its name, so after the rename it still covers the
  // ".1" file until Reopen lets go of that and creates and locks a new one under the old path.
  holder.Reopen();
  EventLog after_rotation(path + ".1");
  EXPECT_NO_THROW(after_rotation.Open(true));
  EXPECT_THROW(EventLog(path).Open(true), LogInUseError);
  holder.Close();
  EXPECT_NO_THROW(EventLog(path).Open(true));
}

TEST(EventLogTest, CreatedFileIsNotWritableByOthers) {
  TempDir dir;
  // With a umask of 0 nothing is taken off the mode passed at creation, so the 0644 below has to
  // come from the log itself.
  const mode_t old_mask = umask(0);  // as the detached service runs
  {
    EventLog log(dir.File("mode.log"));
    Logger(log, "x").Info("x");
  }
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(dir.File("mode.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(EventLogTest, UncreatableFileRaisesAndLaterEntriesRetry) {
  TempDir dir;
  const std::string missing = dir.File("no/such/dir.log");
  EventLog log(missing);
  Logger logger(log, "x");
  try {
    log.Open();
    FAIL() << "no error";
  } catch (const LogError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + missing + "\" (" + missing +
                                         ": No such file or directory)");
  }
  EXPECT_FALSE(log.IsOpen());
  EXPECT_THROW(logger.Info("x"), LogError);
  std::filesystem::create_directories(dir.File("no/such"));
  // The same EventLog object recovers: a failed opening leaves no lasting state, and each entry
  // tries again.
  logger.Info("now it works");
  EXPECT_NE(ReadFile(missing).find("now it works"), std::string::npos);
}

// Opening /dev/full succeeds but every write to it fails for lack of space. Such an entry is
// dropped without an exception and the log stays open, whereas a failed opening throws.
TEST(EventLogTest, FailedWriteIsLostSilently) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EventLog log("/dev/full");
  EXPECT_NO_THROW(Logger(log, "x").Info("lost"));
  EXPECT_TRUE(log.IsOpen());
}

TEST(EventLogTest, ConcurrentWritersNeverInterleaveLines) {
  TempDir dir;
  EventLog log(dir.File("g.log"));
  Logger logger(log, "vireod");
  log.Open();
  constexpr int kThreads = 8, kEntries = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&logger, t] {
      // Length and letter both follow from t: thread 2 writes 274 times "c". The reader can thus
      // work out the right length from the first letter alone.
      const std::string payload(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) logger.Debug(payload);
    });
  for (auto& thread : threads) thread.join();
  const auto entries = testing::ReadLog(dir.File("g.log"));
  // 8 threads with 500 entries each: 4000 lines, none lost or split.
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
  for (const auto& e : entries) {
    ASSERT_FALSE(e.message.empty());
    EXPECT_EQ(e.message.size(), 200u + static_cast<size_t>(e.message[0] - 'a') * 37);
    // A second letter in the message would mean that two threads' writes were mixed.
    EXPECT_EQ(e.message.find_first_not_of(e.message[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace vireod
