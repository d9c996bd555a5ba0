#include "common/file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod {
namespace {

using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

// The tests need a file system inotify sees every change of (the one of
// the temporary directories, normally tmpfs or ext4).
bool Watchable(const TempDir& dir) {
  const std::string file = dir.File("probe");
  WriteFile(file, "x");
  FileWatch watch(file);
  const bool armed = watch.Poll().generation != FileWatch::kUnknown;
  std::filesystem::remove(file);
  return armed;
}

// Polls until the generation stands (the first Polls set the watches up).
uint64_t Settled(FileWatch& watch) {
  uint64_t generation = watch.Poll().generation;
  for (int i = 0; i < 3; ++i) generation = watch.Poll().generation;
  return generation;
}

TEST(FileWatchTest, EveryChangeOfTheFileIsSeenAtOnce) {
  TempDir dir;
  if (!Watchable(dir)) GTEST_SKIP() << "no inotify on " << dir.path();
  std::filesystem::create_directories(dir.File("a/b"));
  const std::string path = dir.File("a/b/v.conf");
  const auto in = [&](const char* name) { return dir.File(std::string("a/b/") + name); };
  const struct {
    const char* change;
    std::function<void()> make;
  } cases[] = {
      {"written in place, same size", [&] { WriteFile(path, "[a]\nx = 2\n"); }},
      {"appended to",
       [&] {
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "y\n", 2), 2);
         close(fd);
       }},
      {"truncated", [&] { ASSERT_EQ(truncate(path.c_str(), 3), 0); }},
      {"mode changed", [&] { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }},
      {"touched", [&] { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); }},
      {"renamed over",
       [&] {
         WriteFile(in("new"), "[a]\nx = 3\n");
         ASSERT_EQ(rename(in("new").c_str(), path.c_str()), 0);
       }},
      {"hard link renamed over",
       [&] {
         WriteFile(in("other"), "[a]\nx = 4\n");
         ASSERT_EQ(link(in("other").c_str(), in("link").c_str()), 0);
         ASSERT_EQ(rename(in("link").c_str(), path.c_str()), 0);
         std::filesystem::remove(in("other"));
       }},
      {"removed and written again",
       [&] {
         ASSERT_EQ(unlink(path.c_str()), 0);
         WriteFile(path, "[a]\nx = 5\n");
       }},
      {"its directory's mode changed", [&] { ASSERT_EQ(chmod(dir.File("a/b").c_str(), 0711), 0); }},
      {"the mode of a directory above changed",
       [&] { ASSERT_EQ(chmod(dir.File("a").c_str(), 0711), 0); }},
      {"its directory renamed and back",
       [&] {
         ASSERT_EQ(rename(dir.File("a/b").c_str(), dir.File("a/c").c_str()), 0);
         ASSERT_EQ(rename(dir.File("a/c").c_str(), dir.File("a/b").c_str()), 0);
       }},
      {"a directory above renamed and back",
       [&] {
         ASSERT_EQ(rename(dir.File("a").c_str(), dir.File("z").c_str()), 0);
         ASSERT_EQ(rename(dir.File("z").c_str(), dir.File("a").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    WriteFile(path, "[a]\nx = 1\n");
    FileWatch watch(path);
    const uint64_t before = Settled(watch);
    ASSERT_NE(before, FileWatch::kUnknown) << c.change;
    c.make();
    const uint64_t after = watch.Poll().generation;
    EXPECT_NE(after, before) << c.change;
    // Once looked at, the watch stands again (or says it cannot tell).
    const uint64_t later = Settled(watch);
    if (later != FileWatch::kUnknown) {
      EXPECT_EQ(watch.Poll().generation, later) << c.change;
    }
    chmod(dir.File("a").c_str(), 0755);
    chmod(dir.File("a/b").c_str(), 0755);
  }
}

TEST(FileWatchTest, RemovedFileCannotBeToldUntilItIsBack) {
  TempDir dir;
  if (!Watchable(dir)) GTEST_SKIP() << "no inotify on " << dir.path();
  const std::string path = dir.File("v.conf");
  WriteFile(path, "one");
  FileWatch watch(path);
  const uint64_t before = Settled(watch);
  ASSERT_NE(before, FileWatch::kUnknown);
  ASSERT_EQ(unlink(path.c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watch.Poll().generation, FileWatch::kUnknown);
  // Its directory is still watched: the file is watched again at once.
  WriteFile(path, "two");
  const uint64_t back = watch.Poll().generation;
  EXPECT_NE(back, FileWatch::kUnknown);
  EXPECT_NE(back, before);
}

// Writes beside the file (a log in the same directory), other files
// created, renamed and removed there: none of it concerns the file.
TEST(FileWatchTest, OtherFilesInTheDirectoryDoNotWakeIt) {
  TempDir dir;
  if (!Watchable(dir)) GTEST_SKIP() << "no inotify on " << dir.path();
  const std::string path = dir.File("v.conf");
  WriteFile(path, "[a]\n");
  FileWatch watch(path);
  const uint64_t before = Settled(watch);
  ASSERT_NE(before, FileWatch::kUnknown);
  const int log = open(dir.File("vireod.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(log, 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(write(log, "an entry\n", 9), 9);
    EXPECT_EQ(watch.Poll().generation, before) << i;
  }
  close(log);
  WriteFile(dir.File("v.conf.new"), "[b]\n");
  ASSERT_EQ(rename(dir.File("v.conf.new").c_str(), dir.File("v.conf.old").c_str()), 0);
  ASSERT_EQ(chmod(dir.File("v.conf.old").c_str(), 0600), 0);
  std::filesystem::remove(dir.File("v.conf.old"));
  // Beside the directory: another directory's mode, another file's times.
  std::filesystem::create_directory(dir.File("sub"));
  ASSERT_EQ(chmod(dir.File("sub").c_str(), 0700), 0);
  WriteFile(dir.path() + ".sibling", "x");
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() + ".sibling").c_str(), nullptr, 0), 0);
  std::filesystem::remove(dir.path() + ".sibling");
  EXPECT_EQ(watch.Poll().generation, before);
}

// Where inotify cannot tell, Poll says so, and the caller looks at the file.
TEST(FileWatchTest, CannotTellThroughSymlinksOrOnOtherFileSystems) {
  TempDir dir;
  if (!Watchable(dir)) GTEST_SKIP() << "no inotify on " << dir.path();
  std::filesystem::create_directory(dir.File("real"));
  WriteFile(dir.File("real/v.conf"), "[a]\n");
  std::filesystem::create_directory_symlink(dir.File("real"), dir.File("linked"));
  std::filesystem::create_symlink(dir.File("real/v.conf"), dir.File("v.conf"));
  struct statfs proc {};
  const bool have_proc = statfs("/proc/version", &proc) == 0;
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"a symlink to the file", dir.File("v.conf")},
      {"a symlinked directory in the path", dir.File("linked/v.conf")},
      {"a missing file", dir.File("real/missing.conf")},
      {"a directory", dir.File("real")},
      {"a path with ..", dir.File("real/../real/v.conf")},
      {"an empty path", ""},
      {"procfs", have_proc ? "/proc/version" : ""},
  };
  for (const auto& c : cases) {
    FileWatch watch(c.path);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(watch.Poll().generation, FileWatch::kUnknown) << c.what;
  }
  // The same file by a path without links is watched.
  FileWatch direct(dir.File("real/v.conf"));
  EXPECT_NE(Settled(direct), FileWatch::kUnknown);
}

// The guarantee under concurrency: a write that began after one Poll ended
// and ended before another began makes the two differ, whichever thread
// drained its event.
TEST(FileWatchTest, ConcurrentPollsNeverMissAWrite) {
  TempDir dir;
  if (!Watchable(dir)) GTEST_SKIP() << "no inotify on " << dir.path();
  const std::string path = dir.File("v.conf");
  WriteFile(path, "0");
  FileWatch watch(path);
  Settled(watch);
  std::atomic<int> started{0}, done{0}, missed{0}, compared{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t)
    pollers.emplace_back([&] {
      while (!stop) {
        const uint64_t first = watch.Poll().generation;
        const int writes_begun = started.load();
        std::this_thread::yield();
        const int writes_done = done.load();
        const uint64_t second = watch.Poll().generation;
        if (writes_done > writes_begun && first != FileWatch::kUnknown) {
          ++compared;
          if (second == first) ++missed;
        }
      }
    });
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 100000; ++i) {
    ++started;
    ASSERT_EQ(pwrite(fd, "1", 1, 0), 1);
    ++done;
  }
  close(fd);
  stop = true;
  for (auto& poller : pollers) poller.join();
  EXPECT_EQ(missed, 0) << compared << " compared";
  EXPECT_GT(compared, 0);
}

// A write is under way from the file's first write (or its creation) until
// its close, or until anything else happens to the path; an edit through
// several opens ends at each close. A file that changed within the last
// second and is open in another program may be written any moment: the
// kernel changes the file before it queues the event that says so. Each
// step is followed by one Poll.
TEST(FileWatchTest, WriteIsUnderWayUntilTheWriterClosesTheFile) {
  TempDir dir;
  if (!Watchable(dir)) GTEST_SKIP() << "no inotify on " << dir.path();
  const std::string path = dir.File("v.conf");
  int fd = -1;
  const auto put = [&](std::string_view text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto end = [&] {
    ASSERT_EQ(close(fd), 0);
    fd = -1;
  };
  const auto open_as = [&](int flags) {
    fd = open(path.c_str(), flags, 0644);
    ASSERT_GE(fd, 0);
  };
  const auto created_anew = [&] {
    ASSERT_EQ(unlink(path.c_str()), 0);
    open_as(O_WRONLY | O_CREAT | O_EXCL);
  };
  struct Step {
    const char* what;
    std::function<void()> make;
    std::optional<bool> writing;  // nullopt: Poll cannot tell
    bool changes = true;          // the generation moves
  };
  const struct {
    const char* edit;
    std::vector<Step> steps;
  } cases[] = {
      {"in place through one descriptor",
       {{"truncated", [&] { open_as(O_WRONLY | O_TRUNC); }, true},
        {"half written", [&] { put("[a]\n"); }, true},
        {"the rest written", [&] { put("x = 2\n"); }, true},
        {"closed", end, false}}},
      {"opened by another program, nothing written yet",
       {{"opened", [&] { open_as(O_WRONLY); }, true, false}, {"closed", end, false}}},
      {"through several opens",
       {{"emptied", [&] { close(open(path.c_str(), O_WRONLY | O_TRUNC)); }, false},
        {"appended to",
         [&] {
           open_as(O_WRONLY | O_APPEND);
           put("[a]\n");
         },
         true},
        {"closed", end, false}}},
      {"created anew",
       {{"removed and created", created_anew, true},
        {"written", [&] { put("[a]\n"); }, true},
        {"closed", end, false}}},
      {"created anew and written before a Poll saw it",
       {{"removed, created, written",
         [&] {
           created_anew();
           put("[a]\n");
         },
         true},
        {"closed", end, false}}},
      {"attributes changed while written",
       {{"half written",
         [&] {
           open_as(O_WRONLY | O_APPEND);
           put("[a]\n");
         },
         true},
        {"mode changed, still open", [&] { ASSERT_EQ(fchmod(fd, 0600), 0); }, true},
        {"closed", end, false}}},
      {"renamed over while written",
       {{"half written",
         [&] {
           open_as(O_WRONLY | O_TRUNC);
           put("[a]\n");
         },
         true},
        {"another file renamed over",
         [&] {
           WriteFile(dir.File("new"), "[b]\n");
           ASSERT_EQ(rename(dir.File("new").c_str(), path.c_str()), 0);
         },
         false}}},
      {"removed while written",
       {{"half written",
         [&] {
           open_as(O_WRONLY | O_TRUNC);
           put("[a]\n");
         },
         true},
        {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, std::nullopt}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    WriteFile(path, "[a]\nx = 1\n");
    FileWatch watch(path);
    uint64_t before = Settled(watch);
    ASSERT_NE(before, FileWatch::kUnknown) << c.edit;
    for (const Step& step : c.steps) {
      step.make();
      const FileWatch::Status status = watch.Poll();
      if (!step.writing) {
        EXPECT_EQ(status.generation, FileWatch::kUnknown) << c.edit << ": " << step.what;
        EXPECT_FALSE(status.writing) << c.edit << ": " << step.what;
        continue;
      }
      EXPECT_NE(status.generation, FileWatch::kUnknown) << c.edit << ": " << step.what;
      EXPECT_EQ(status.generation != before, step.changes) << c.edit << ": " << step.what;
      EXPECT_EQ(status.writing, *step.writing) << c.edit << ": " << step.what;
      before = status.generation;
      // Nothing more happened: the same answer.
      EXPECT_EQ(watch.Poll().generation, before) << c.edit << ": " << step.what;
      EXPECT_EQ(watch.Poll().writing, *step.writing) << c.edit << ": " << step.what;
    }
    if (fd >= 0) end();
  }
}

}  // namespace
}  // namespace vireod
