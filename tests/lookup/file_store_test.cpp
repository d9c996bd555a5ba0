#include "lookup/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_watch.h"
#include "config/settings.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

constexpr const char* kFile =
    "[Daemon]\nPort = 43\nrName = settings section\n"
    "[EXAMPLE.com]\nCreated = 2001-02-03\nrName = \"Jane Doe\"\naCity = wrong key\n"
    "arCity = Admin Town\nns1 = ns1.example.com\nns2 = 'ns2.example.com'\nns10 = ns10.example.com\n"
    "[comments.only]\n;rName = x\n"
    "[bare.line]\njust a line\n"
    "[;odd]\nrName = odd\n"
    "[]\nrName = nameless\n"
    "[dup.test]\n; the first section only has a comment\n"
    "[dup.test]\nrName = second\n";

TEST(RecordFromIniTest, SectionRules) {
  const IniFile ini = IniFile::Parse(kFile);
  const struct {
    const char* key;
    bool found;
  } cases[] = {
      {"example.com", true},   {"comments.only", false}, {"bare.line", true},
      {"daemon", true},        {";odd", false},          {"", false},
      {"dup.test", false},     {"missing", false},       {"example.co", false},
      {" example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordFromIni(ini, c.key).has_value(), c.found) << c.key;
}

TEST(RecordFromIniTest, FieldsOfASection) {
  const IniFile ini = IniFile::Parse(kFile);
  const auto record = RecordFromIni(ini, "example.com");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->values.size(), kConfigFileFieldCount);
  EXPECT_EQ(record->source, Record::Source::kConfigFile);
  EXPECT_EQ(record->values[0], "example.com");  // the key, not the header's capitals
  EXPECT_EQ(record->values[1], "2001-02-03");
  EXPECT_EQ(record->values[4], "Jane Doe");
  EXPECT_EQ(record->values[23], "Admin Town");
  EXPECT_EQ(record->values[46], "ns1.example.com");
  EXPECT_EQ(record->values[47], "ns2.example.com");
  EXPECT_EQ(record->values[48], "");  // no ns3
  EXPECT_EQ(record->values[55], "ns10.example.com");

  const auto bare = RecordFromIni(ini, "bare.line");
  ASSERT_TRUE(bare);
  for (size_t i = 1; i < kConfigFileFieldCount; ++i) EXPECT_EQ(bare->values[i], "") << i;

  const auto daemon = RecordFromIni(ini, "daemon");
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->values[0], "daemon");
  EXPECT_EQ(daemon->values[4], "settings section");

  const auto no_arcity = RecordFromIni(IniFile::Parse("[d]\naCity = x\n"), "d");
  ASSERT_TRUE(no_arcity);
  EXPECT_EQ(no_arcity->values[23], "");

  // A key given twice: the first wins, whatever its letter case.
  const auto twice = RecordFromIni(IniFile::Parse("[d]\nRNAME = first\nrName = second\n"), "d");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->values[4], "first");
}

TEST(ConfigFileStoreTest, SeesEveryChangeAtTheNextLookup) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  EXPECT_FALSE(store.Find("a.test").record);  // missing file

  WriteFile(path, "[a.test]\nrName = one\n");
  ASSERT_TRUE(store.Find("a.test").record);
  EXPECT_EQ(store.Find("a.test").record->values[4], "one");

  // Same size, written within the same clock tick: still seen.
  WriteFile(path, "[a.test]\nrName = two\n");
  EXPECT_EQ(store.Find("a.test").record->values[4], "two");

  // Replaced by rename.
  WriteFile(dir.File("new.conf"), "[b.test]\nrName = three\n");
  ASSERT_EQ(rename(dir.File("new.conf").c_str(), path.c_str()), 0);
  EXPECT_FALSE(store.Find("a.test").record);
  EXPECT_EQ(store.Find("b.test").record->values[4], "three");

  // Removed.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(store.Find("b.test").record);
}

TEST(ConfigFileStoreTest, OldFileIsParsedOnceAndStillRechecked) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "[a.test]\nrName = old\n");
  // Times are trusted only once the file is more than a second old; dating
  // the modification back would itself set the change time to now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  EXPECT_EQ(store.Find("a.test").record->values[4], "old");
  EXPECT_EQ(store.Find("a.test").record->values[4], "old");
  EXPECT_EQ(store.GetStats().reads, 1u);
  EXPECT_EQ(store.GetStats().parses, 1u);
  // An edit that keeps the size and restores the times still changes ctime.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  WriteFile(path, "[a.test]\nrName = new\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(store.Find("a.test").record->values[4], "new");
  EXPECT_EQ(store.GetStats().parses, 2u);
}

TEST(ConfigFileStoreTest, RecentFileIsParsedAgainOnlyWhenItsBytesChange) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "[a.test]\nrName = one\n");  // just written: its times prove nothing
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.Find("a.test").record->values[4], "one");
  EXPECT_EQ(store.GetStats().parses, 1u);
  WriteFile(path, "[a.test]\nrName = two\n");
  EXPECT_EQ(store.Find("a.test").record->values[4], "two");
  EXPECT_EQ(store.GetStats().parses, 2u);
}

TEST(ConfigFileStoreTest, LosingReadPermissionIsSeenAtOnce) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "[a.test]\nrName = x\n");
  chmod(path.c_str(), 0644);
  // root reads everything; check as an unprivileged user, who owns the file.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    ConfigFileStore store(path, kDefaultMaxConfigSize);
    if (!store.Find("a.test").record) _exit(4);
    if (chmod(path.c_str(), 0200) != 0) _exit(5);
    const FileLookup lookup = store.Find("a.test");
    if (lookup.record) _exit(6);
    // No permission is no "not found": the file cannot say.
    _exit(lookup.unreadable == "Permission denied" ? 0 : 7);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each change is seen by the lookup right after it, also when the lookups
// before it needed no look at the file (the watch vouched for it).
TEST(ConfigFileStoreTest, EveryKindOfChangeIsSeenByTheNextLookup) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "");
  const bool watched = FileWatch(path).Poll().generation != FileWatch::kUnknown;
  const std::string one = "[a.test]\nrName = one\n";
  const struct {
    const char* change;
    std::function<void()> make;
    const char* key;
    std::optional<std::string> value;       // the record's rName; nullopt: no record
    std::optional<std::string> unreadable;  // why the file cannot be read
  } cases[] = {
      {"written in place, same size", [&] { WriteFile(path, "[a.test]\nrName = two\n"); }, "a.test",
       "two", std::nullopt},
      {"appended to",
       [&] {
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "[b.test]\nrName = b\n", 19), 19);
         close(fd);
       },
       "b.test", "b", std::nullopt},
      {"truncated", [&] { ASSERT_EQ(close(open(path.c_str(), O_WRONLY | O_TRUNC)), 0); }, "a.test",
       std::nullopt, std::nullopt},
      {"renamed over",
       [&] {
         WriteFile(dir.File("new"), "[a.test]\nrName = three\n");
         ASSERT_EQ(rename(dir.File("new").c_str(), path.c_str()), 0);
       },
       "a.test", "three", std::nullopt},
      {"touched", [&] { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); }, "a.test",
       "one", std::nullopt},
      {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, "a.test", std::nullopt,
       std::nullopt},
      {"grown past the limit", [&] { WriteFile(path, one + std::string(200, ';')); }, "a.test",
       std::nullopt, "Larger than 128 bytes"},
      {"replaced by a directory",
       [&] {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
       },
       "a.test", std::nullopt, "Not a regular file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    WriteFile(path, one);
    ConfigFileStore store(path, 128);
    ASSERT_EQ(store.Find("a.test").record->values[4], "one") << c.change;
    const size_t checks = store.GetStats().checks;
    ASSERT_EQ(store.Find("a.test").record->values[4], "one") << c.change;
    // Where inotify works, that lookup did not look at the file.
    if (watched) {
      EXPECT_EQ(store.GetStats().checks, checks) << c.change;
    }
    const size_t reads = store.GetStats().reads;
    c.make();
    for (int i = 0; i < 2; ++i) {
      const FileLookup found = store.Find(c.key);
      EXPECT_EQ(found.record ? std::optional<std::string>(found.record->values[4]) : std::nullopt,
                c.value)
          << c.change;
      EXPECT_EQ(found.unreadable, c.unreadable) << c.change;
      FileLookup tried;
      if (store.TryFind(c.key, &tried)) {
        EXPECT_EQ(tried.record ? std::optional<std::string>(tried.record->values[4]) : std::nullopt,
                  c.value)
            << c.change;
        EXPECT_EQ(tried.unreadable, c.unreadable) << c.change;
      }
    }
    // A touch is a change too: the file is read again (not parsed: the
    // same bytes).
    if (std::string_view(c.change) == "touched") {
      EXPECT_GT(store.GetStats().reads, reads);
    }
  }
  std::filesystem::remove_all(path);
}

std::optional<std::string> RegistrantOf(const FileLookup& lookup) {
  if (!lookup.record) return std::nullopt;
  return lookup.record->values[4];
}

// A file being written is not taken half written: the copy read before
// answers, also without a read (TryFind), until the writer closes the file,
// and the lookup right after the close sees the new version. With no copy
// (the store is asked first while the file is written) the file is read as
// it is, and that copy answers until the close. A lookup that found the
// file missing before it was created again keeps the copy.
TEST(ConfigFileStoreTest, FileBeingWrittenIsNotTakenHalfWritten) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "");
  if (FileWatch(path).Poll().generation == FileWatch::kUnknown)
    GTEST_SKIP() << "no inotify on " << dir.path();
  const auto open_as = [&](int flags) {
    const int fd = open(path.c_str(), flags, 0644);
    EXPECT_GE(fd, 0);
    return fd;
  };
  const auto anew = [&] {
    EXPECT_EQ(unlink(path.c_str()), 0);
    return open_as(O_WRONLY | O_CREAT | O_EXCL);
  };
  const struct {
    const char* edit;
    std::function<int(ConfigFileStore&)> begin;  // opens the file for the write
    bool asked_before;                           // a lookup read the file before
    std::optional<std::string> meanwhile;        // a.test's registrant until the close
  } cases[] = {
      {"in place", [&](ConfigFileStore&) { return open_as(O_WRONLY | O_TRUNC); }, true, "one"},
      {"created anew", [&](ConfigFileStore&) { return anew(); }, true, "one"},
      {"in place, asked first meanwhile",
       [&](ConfigFileStore&) { return open_as(O_WRONLY | O_TRUNC); }, false, std::nullopt},
      {"created anew after a lookup found the file missing",
       [&](ConfigFileStore& store) {
         EXPECT_EQ(unlink(path.c_str()), 0);
         EXPECT_FALSE(store.Find("a.test").record);
         return open_as(O_WRONLY | O_CREAT | O_EXCL);
       },
       true, "one"},
  };
  const std::string half = "[other.test]\nrName = other\n", rest = "[a.test]\nrName = two\n";
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    WriteFile(path, "[a.test]\nrName = one\n");
    ConfigFileStore store(path, kDefaultMaxConfigSize);
    if (c.asked_before) {
      ASSERT_EQ(RegistrantOf(store.Find("a.test")), "one") << c.edit;
    }
    const int fd = c.begin(store);
    ASSERT_GE(fd, 0) << c.edit;
    const auto expect = [&](const std::optional<std::string>& registrant, const char* when) {
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(RegistrantOf(store.Find("a.test")), registrant) << c.edit << ", " << when;
        FileLookup tried;
        ASSERT_TRUE(store.TryFind("a.test", &tried)) << c.edit << ", " << when;
        EXPECT_EQ(RegistrantOf(tried), registrant) << c.edit << ", " << when;
      }
    };
    ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    expect(c.meanwhile, "half written");
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    expect(c.meanwhile, "written, not closed");
    ASSERT_EQ(close(fd), 0);
    expect("two", "closed");
    EXPECT_EQ(RegistrantOf(store.Find("other.test")), "other") << c.edit;
  }
}

// Where no close can be seen, the change shows once the file has been
// unchanged for a second: truncate(2) has no descriptor, a writer may keep
// its descriptor open, and a file created anew and closed before a lookup
// saw its creation was not watched at its close. The copy answers until
// then. A file that has rested that long when a lookup first sees it
// created anew shows at once.
TEST(ConfigFileStoreTest, WriteWithoutAVisibleCloseShowsOnceTheFileRestsASecond) {
  TempDir dir;
  {
    WriteFile(dir.File("probe"), "x");
    if (FileWatch(dir.File("probe")).Poll().generation == FileWatch::kUnknown)
      GTEST_SKIP() << "no inotify on " << dir.path();
  }
  int kept_open = -1;
  const struct {
    const char* write;
    std::function<void(const std::string&)> make;
    std::optional<std::string> after;  // a.test's registrant once the file rests
  } cases[] = {
      {"truncate(2)", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); },
       std::nullopt},
      {"descriptor kept open",
       [&](const std::string& path) {
         kept_open = open(path.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_EQ(write(kept_open, "[a.test]\nrName = two\n", 21), 21);
       },
       "two"},
      {"removed and written again",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         WriteFile(path, "[a.test]\nrName = four\n");
       },
       "four"},
  };
  struct Store {
    std::unique_ptr<ConfigFileStore> store;
    std::chrono::steady_clock::time_point written;
  };
  std::vector<Store> stores;
  const std::string rested = dir.File("rested.conf");
  WriteFile(rested, "[a.test]\nrName = one\n");
  ConfigFileStore rested_store(rested, kDefaultMaxConfigSize);
  ASSERT_EQ(RegistrantOf(rested_store.Find("a.test")), "one");
  ASSERT_EQ(unlink(rested.c_str()), 0);
  WriteFile(rested, "[a.test]\nrName = three\n");
  for (const auto& c : cases) {
    const std::string path = dir.File(std::string(c.write) + ".conf");
    WriteFile(path, "[a.test]\nrName = one\n");
    auto store = std::make_unique<ConfigFileStore>(path, kDefaultMaxConfigSize);
    ASSERT_EQ(RegistrantOf(store->Find("a.test")), "one") << c.write;
    c.make(path);
    const auto written = std::chrono::steady_clock::now();
    EXPECT_EQ(RegistrantOf(store->Find("a.test")), "one") << c.write;
    stores.push_back({std::move(store), written});
  }
  for (size_t i = 0; i < stores.size(); ++i) {
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return RegistrantOf(stores[i].store->Find("a.test")) == cases[i].after; }, 3s))
        << cases[i].write;
    EXPECT_GE(std::chrono::steady_clock::now() - stores[i].written, 900ms) << cases[i].write;
  }
  close(kept_open);
  EXPECT_EQ(RegistrantOf(rested_store.Find("a.test")), "three");
}

// With inotify, a file that did not change is not looked at again, however
// often it is asked and whatever else happens in its directory (its log
// being written); through a symbolic link it is looked at for every lookup.
TEST(ConfigFileStoreTest, UnchangedFileIsLookedAtOnlyWhereInotifyCannotTell) {
  TempDir dir;
  {
    WriteFile(dir.File("probe"), "x");
    FileWatch probe(dir.File("probe"));
    if (probe.Poll().generation == FileWatch::kUnknown)
      GTEST_SKIP() << "no inotify on " << dir.path();
  }
  std::filesystem::create_directory(dir.File("real"));
  const std::string path = dir.File("real/v.conf");
  WriteFile(path, "[a.test]\nrName = one\n");
  std::filesystem::create_directory_symlink(dir.File("real"), dir.File("linked"));

  ConfigFileStore store(path, kDefaultMaxConfigSize);
  ASSERT_TRUE(store.Find("a.test").record);
  const ConfigFileStore::Stats before = store.GetStats();
  const int log = open(dir.File("real/vireod.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(log, 0);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(write(log, "an entry\n", 9), 9);
    FileLookup tried;
    ASSERT_TRUE(store.TryFind("a.test", &tried));
    EXPECT_EQ(tried.record->values[4], "one");
    EXPECT_EQ(store.Find(i % 2 ? "a.test" : "b.test").record != nullptr, i % 2 == 1);
  }
  close(log);
  const ConfigFileStore::Stats after = store.GetStats();
  EXPECT_EQ(after.checks, before.checks);
  EXPECT_EQ(after.reads, before.reads);
  EXPECT_EQ(after.parses, 1u);

  ConfigFileStore linked(dir.File("linked/v.conf"), kDefaultMaxConfigSize);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(linked.Find("a.test").record->values[4], "one");
  EXPECT_EQ(linked.GetStats().checks, 10u);
  WriteFile(path, "[a.test]\nrName = two\n");
  EXPECT_EQ(linked.Find("a.test").record->values[4], "two");
  EXPECT_EQ(store.Find("a.test").record->values[4], "two");
}

// The memo of records belongs to one parsed copy: a new copy answers from
// itself, for keys asked before and after.
TEST(ConfigFileStoreTest, RecordsAskedBeforeAreAnsweredFromTheNewCopy) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  std::string text;
  for (int i = 0; i < 600; ++i)  // more keys than the memo holds
    text += "[d" + std::to_string(i) + ".test]\nrName = v1-" + std::to_string(i) + "\n";
  WriteFile(path, text);
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 600; ++i)
      ASSERT_EQ(store.Find("d" + std::to_string(i) + ".test").record->values[4],
                "v1-" + std::to_string(i));
  EXPECT_FALSE(store.Find("missing.test").record);
  WriteFile(path, ReplaceAll(text, "v1-", "v2-") + "[missing.test]\nrName = here\n");
  for (int i = 0; i < 600; ++i)
    ASSERT_EQ(store.Find("d" + std::to_string(i) + ".test").record->values[4],
              "v2-" + std::to_string(i));
  EXPECT_EQ(store.Find("missing.test").record->values[4], "here");
}

// Whatever replaces the file holds no record and makes the file unreadable
// (a missing file only holds no record); no lookup waits on it.
TEST(ConfigFileStoreTest, NothingButARegularFileWithinTheLimitHoldsRecords) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  const std::string record = "[a.test]\nrName = x\n";
  const struct {
    const char* label;
    std::function<void()> replace;
    std::optional<std::string> unreadable;
  } cases[] = {
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, "Not a regular file"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "Not a regular file"},
      {"symlink to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
       "Not a regular file"},
      {"larger than the limit",
       [&] {
         WriteFile(path + ".new", record + std::string(100, ';'));
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       "Larger than 64 bytes"},
      {"a dangling symlink", [&] { ASSERT_EQ(symlink("missing", path.c_str()), 0); }, std::nullopt},
      {"nothing", [] {}, std::nullopt},
  };
  const size_t fds = testing::CountFds(getpid());
  for (const auto& c : cases) {
    WriteFile(path, record);
    ConfigFileStore store(path, 64);
    ASSERT_TRUE(store.Find("a.test").record) << c.label;
    std::filesystem::remove(path);
    c.replace();
    for (int i = 0; i < 3; ++i) {
      const FileLookup lookup = store.Find("a.test");
      EXPECT_FALSE(lookup.record) << c.label;
      EXPECT_EQ(lookup.unreadable, c.unreadable) << c.label;
      FileLookup tried;
      EXPECT_TRUE(store.TryFind("a.test", &tried)) << c.label;  // stat alone decides
      EXPECT_FALSE(tried.record) << c.label;
      EXPECT_EQ(tried.unreadable, c.unreadable) << c.label;
    }
    std::filesystem::remove(path);
  }
  EXPECT_EQ(testing::CountFds(getpid()), fds);
}

// A record section past the limit is never read: the limit holds even when
// stat said the file was small enough and it grew before the read.
TEST(ConfigFileStoreTest, SparseTerabyteFileIsNeverRead) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "[a.test]\nrName = x\n");
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  ASSERT_TRUE(store.Find("a.test").record);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_EQ(ftruncate(fd, 1LL << 40), 0);
  ASSERT_EQ(close(fd), 0);
  const size_t fds = testing::CountFds(getpid());
  for (int i = 0; i < 5; ++i) {
    const FileLookup lookup = store.Find("a.test");
    EXPECT_FALSE(lookup.record);
    EXPECT_EQ(lookup.unreadable, "Larger than 268435456 bytes");
  }
  EXPECT_EQ(testing::CountFds(getpid()), fds);
  EXPECT_EQ(store.GetStats().reads, 1u);
}

// Anyone may set a file's modification time, to any value: neither a far
// future one nor the arithmetic on it may make the store misbehave.
TEST(ConfigFileStoreTest, FutureModificationTimeIsReadOnce) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "[a.test]\nrName = future\n");
  for (const time_t seconds : {time_t{13569465600} /* 2400-01-01 */, time_t{1} << 62}) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 999999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // The change time is now; once it is more than a second old the parsed
    // copy is trusted, whatever the modification time says.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ConfigFileStore store(path, kDefaultMaxConfigSize);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store.Find("a.test").record->values[4], "future");
    EXPECT_EQ(store.GetStats().reads, 1u) << seconds;
  }
}

// A record carries the time its copy's bytes last changed: the file's
// modification time, never later than the read; a touch that leaves the
// bytes as they were leaves it too.
TEST(ConfigFileStoreTest, RecordsCarryTheTimeTheirCopyLastChanged) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  const auto modify = [&](const std::string& text, time_t seconds) {
    WriteFile(path, text);
    // Both times: the kernel reports a change of the modification time
    // alone as a write (IN_MODIFY), which keeps the copy read before for a
    // second, as for any write without a close.
    const timespec times[2] = {{seconds, 500000000}, {seconds, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto at = [](time_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                 std::chrono::milliseconds(500));
  };
  modify("[a.test]\nrName = one\n", 1600000000);
  EXPECT_EQ(store.Find("a.test").record->data_as_of, at(1600000000));
  modify("[a.test]\nrName = one\n", 1700000000);  // touched: the same bytes
  EXPECT_EQ(store.Find("a.test").record->values[4], "one");
  EXPECT_EQ(store.Find("a.test").record->data_as_of, at(1600000000));
  modify("[a.test]\nrName = two\n", 1700000000);
  EXPECT_EQ(store.Find("a.test").record->values[4], "two");
  EXPECT_EQ(store.Find("b.test").record, nullptr);
  EXPECT_EQ(store.Find("a.test").record->data_as_of, at(1700000000));
  // A time in the future is the time of the read.
  const auto before = std::chrono::system_clock::now();
  modify("[a.test]\nrName = three\n", time_t{13569465600});
  const auto future = store.Find("a.test").record->data_as_of;
  EXPECT_GE(future, before);
  EXPECT_LE(future, std::chrono::system_clock::now());
}

TEST(ConfigFileStoreTest, FileRemovedAndRecreatedWhileLookupsRun) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  const std::string text = "[a.test]\nrName = here\n";
  WriteFile(path, text);
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, missing{0}, wrong{0}, started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      ++started;
      while (!stop) {
        // Either the record or none, never an error.
        try {
          const auto record = store.Find("a.test").record;
          if (!record) {
            ++missing;
          } else if (record->values[4] == "here") {
            ++found;
          } else if (!std::string_view("here").starts_with(record->values[4])) {
            ++wrong;  // a file caught half written may cut the value, nothing else
          }
        } catch (...) {
          wrong += 1000;
        }
      }
    });
  // On a busy machine the writes could all be over before a reader ran.
  ASSERT_TRUE(testing::WaitUntil([&] { return started == 4; }, std::chrono::seconds(10)));
  for (int i = 0; i < 2000; ++i) {
    unlink(path.c_str());
    WriteFile(path, text);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(found, 0);
}

TEST(ConfigFileStoreTest, ConcurrentLookupsWhileTheFileIsReplaced) {
  TempDir dir;
  const std::string path = dir.File("v.conf");
  WriteFile(path, "[a.test]\nrName = v0\n");
  ConfigFileStore store(path, kDefaultMaxConfigSize);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto record = store.Find("a.test").record;
        if (!record || record->values[4].rfind("v", 0) != 0) ++bad;
      }
    });
  for (int i = 1; i <= 200; ++i) {
    WriteFile(dir.File("next"), "[a.test]\nrName = v" + std::to_string(i) + "\n");
    rename(dir.File("next").c_str(), path.c_str());
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(store.Find("a.test").record->values[4], "v200");
}

}  // namespace
}  // namespace vireod
