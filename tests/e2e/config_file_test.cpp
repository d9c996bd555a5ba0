// The configuration file as a hostile input to the built binary: whatever
// sits at its path, the service neither hangs, nor leaks, nor crashes, nor
// calls a domain free when the file cannot say.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

const char* kSection = "[hostile.test]\nrName = Still Here\n";

bool IsRecord(const std::string& reply) {
  return reply.rfind("Domain Name: hostile.test\n", 0) == 0 &&
         reply.find("\nRegistrant Name: Still Here\n") != std::string::npos;
}

// Replaces the running service's configuration file by `make_it` (given
// the path), checks that lookups get `expected` at once, then puts the file
// back and checks that the record is found again.
void ExpectWhileReplaced(Server& server, const std::function<void(const std::string&)>& make_it,
                         const std::string& expected, int lookups = 5) {
  const std::string path = server.ConfigPath();
  const std::string saved = server.dir().File("saved.conf");
  std::filesystem::rename(path, saved);
  const size_t fds = CountFds(server.child().pid());
  make_it(path);
  for (int i = 0; i < lookups; ++i) EXPECT_EQ(Exchange(server.port(), "hostile.test\n"), expected);
  // Connections may still be closing their own descriptors.
  EXPECT_TRUE(WaitUntil([&] { return CountFds(server.child().pid()) <= fds; }, 2s))
      << CountFds(server.child().pid()) << " descriptors, " << fds << " before";
  std::filesystem::remove_all(path);
  std::filesystem::rename(saved, path);
  EXPECT_TRUE(IsRecord(Exchange(server.port(), "hostile.test\n")));
}

std::string Get(const std::string& url) {
  FILE* pipe = popen(("curl -s -w '\\n%{http_code}' " + url).c_str(), "r");
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// A file that is there but cannot be read cannot say that a domain is free:
// SERVICE UNAVAILABLE (RDAP 503), a warning at most once a minute, and a
// count in the metrics. A file that is not there holds no record.
TEST(ConfigFileTest, WhatReplacesTheFileWhileRunningMakesItUnavailable) {
  const uint16_t port = FreePort(), rdap = FreePort(), metrics = FreePort();
  Server server(DaemonConfig(port,
                             "RdapPort = " + std::to_string(rdap) + "\nRdapBind = 127.0.0.1\n" +
                                 "MetricsPort = " + std::to_string(metrics),
                             kSection),
                port);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(IsRecord(Exchange(port, "hostile.test\n")));
  const std::string kUnavailable = "SERVICE UNAVAILABLE";
  ExpectWhileReplaced(
      server, [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
      kUnavailable);
  ExpectWhileReplaced(
      server, [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
      kUnavailable);
  ExpectWhileReplaced(
      server,
      [&](const std::string& path) {
        // A sparse terabyte: far beyond the size limit, never read. Renamed
        // into place: a file created at the path would show only at a close
        // the service sees, or once it has rested a second.
        const std::string made = path + ".new";
        WriteFile(made, DaemonConfig(port, "", kSection));
        ASSERT_EQ(truncate(made.c_str(), 1LL << 40), 0);
        ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
      },
      kUnavailable);
  ExpectWhileReplaced(
      server,
      [&](const std::string& path) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        const std::string reply =
            Get("http://127.0.0.1:" + std::to_string(rdap) + "/domain/hostile.test");
        EXPECT_EQ(reply.substr(reply.size() - 3), "503") << reply;
      },
      kUnavailable);
  ExpectWhileReplaced(
      server, [](const std::string&) {}, "NOT FOUND");  // removed

  // One warning for all of them: the first, within the same minute.
  const std::string warning = "Can't read configuration file " + server.ConfigPath() + ": ";
  size_t warnings = 0;
  for (const LogEntry& entry : ReadLog(server.LogPath())) {
    if (entry.message.rfind(warning, 0) != 0) continue;
    ++warnings;
    EXPECT_EQ(entry.type, "Warning");
    EXPECT_EQ(entry.message, warning + "Not a regular file");
  }
  EXPECT_EQ(warnings, 1u);
  const std::string text = Get("http://127.0.0.1:" + std::to_string(metrics) + "/metrics");
  EXPECT_NE(text.find("\nvireod_config_file_failures_total 21\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvireod_queries_total{protocol=\"whois\",outcome=\"unavailable\"} 20\n"),
            std::string::npos)
      << text;

  // A FIFO swapped in last: the stop must not wait on it either.
  std::filesystem::remove(server.ConfigPath());
  ASSERT_EQ(mkfifo(server.ConfigPath().c_str(), 0644), 0);
  EXPECT_EQ(Exchange(port, "hostile.test\n"), kUnavailable);
  const auto begin = std::chrono::steady_clock::now();
  const auto status = server.Stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(ConfigFileTest, WhatSitsAtThePathAtStartStopsItAsAMissingFile) {
  const struct {
    const char* kind;
    std::function<int(const char*)> make;
  } cases[] = {
      {"fifo", [](const char* path) { return mkfifo(path, 0644); }},
      {"/dev/zero", [](const char* path) { return symlink("/dev/zero", path); }},
      {"directory", [](const char* path) { return mkdir(path, 0755); }},
  };
  for (const auto& [kind, make] : cases) {
    TempDir dir;
    const std::string path = dir.File("vireod.conf");
    ASSERT_EQ(make(path.c_str()), 0) << kind;
    const RunResult result = RunToEnd({{"-c", path, "-r"}, dir.path(), {}, ""}, 10s);
    ASSERT_TRUE(WIFEXITED(result.status)) << kind << ": still running or killed";
    EXPECT_EQ(WEXITSTATUS(result.status), 1) << kind;
    EXPECT_EQ(result.err, "vireod: cannot read " + path + ": Not a regular file\n") << kind;
    EXPECT_EQ(LogMessages(dir.File("vireod.log")),
              (std::vector<std::string>{"Daemon Whois current status: Start Pending", "Start",
                                        "Stop", "Daemon Whois current status: Running"}))
        << kind;
  }
}

// Unlinked and written again, over and over, while clients ask: every reply
// is the record or NOT FOUND, never an empty reply.
TEST(ConfigFileTest, FileRemovedAndRecreatedUnderLoad) {
  const uint16_t port = FreePort();
  const std::string config = DaemonConfig(port, "", kSection);
  Server server(config, port);
  ASSERT_TRUE(server.started());
  std::atomic<bool> stop{false};
  std::atomic<int> records{0}, not_found{0}, other{0};
  StoppingThreads clients(stop);
  for (int c = 0; c < 4; ++c)
    clients.Add([&] {
      while (!stop) {
        const std::string reply = Exchange(port, "hostile.test\n");
        if (IsRecord(reply)) {
          ++records;
        } else if (reply == "NOT FOUND") {
          ++not_found;
        } else if (reply.rfind("Domain Name: hostile.test\n", 0) != 0) {
          ++other;  // a record from a file caught half written is still a record
        }
      }
    });
  const std::string path = server.ConfigPath();
  for (int i = 0; i < 3000; ++i) {
    unlink(path.c_str());
    WriteFile(path, config);
  }
  clients.Join();
  EXPECT_EQ(other, 0);
  EXPECT_GT(records, 0);
  EXPECT_TRUE(server.child().Running());
}

std::string Section(std::string_view name) {
  return "[hostile.test]\nrName = " + std::string(name) + "\n";
}

bool IsRecordOf(const std::string& reply, std::string_view name) {
  return reply.rfind("Domain Name: hostile.test\n", 0) == 0 &&
         reply.find("\nRegistrant Name: " + std::string(name) + "\n") != std::string::npos;
}

// Each kind of change, made just before a query, is seen by that query,
// after queries that the watch let through without a look at the file; the
// same through a symbolic link in the path, where every query looks.
TEST(ConfigFileTest, EveryChangeIsSeenByTheQueryRightAfterIt) {
  const uint16_t port = FreePort();
  TempDir files;
  std::filesystem::create_directory(files.File("real"));
  std::filesystem::create_directory_symlink(files.File("real"), files.File("linked"));
  for (const std::string& path : {std::string(), files.File("linked/vireod.conf")}) {
    const std::string daemon = DaemonConfig(port);
    std::vector<std::string> args;
    std::string file;
    if (!path.empty()) {
      args = {"-c", path};
      file = files.File("real/vireod.conf");
      WriteFile(file, daemon + Section("Version 1"));
    }
    Server server(daemon + Section("Version 1"), port, args);
    ASSERT_TRUE(server.started());
    if (path.empty()) file = server.ConfigPath();
    const std::string label = path.empty() ? "direct path" : "symlinked path";
    // A file created at the path shows at a close the service sees, or once
    // it has rested a second: one written beside it and renamed into place
    // shows at once.
    const auto put_in_place = [&](const std::string& text) {
      WriteFile(file + ".new", text);
      ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    };
    const struct {
      const char* change;
      std::function<void()> make;
      const char* expected;  // the record's registrant, or the whole reply
    } cases[] = {
        {"written in place, same size", [&] { WriteFile(file, daemon + Section("Version 2")); },
         "Version 2"},
        {"renamed over",
         [&] {
           WriteFile(file + ".new", daemon + Section("Version 3"));
           ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
         },
         "Version 3"},
        {"touched", [&] { ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); },
         "Version 3"},
        {"section removed", [&] { WriteFile(file, daemon); }, "NOT FOUND"},
        {"section back", [&] { WriteFile(file, daemon + Section("Version 4")); }, "Version 4"},
        {"file removed", [&] { ASSERT_EQ(unlink(file.c_str()), 0); }, "NOT FOUND"},
        {"file back, renamed into place", [&] { put_in_place(daemon + Section("Version 5")); },
         "Version 5"},
        {"replaced by a directory",
         [&] {
           ASSERT_EQ(unlink(file.c_str()), 0);
           ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
         },
         "SERVICE UNAVAILABLE"},
        {"a file again, renamed into place",
         [&] {
           ASSERT_EQ(rmdir(file.c_str()), 0);
           put_in_place(daemon + Section("Version 6"));
         },
         "Version 6"},
    };
    std::string before = "Version 1";
    for (const auto& c : cases) {
      for (int i = 0; i < 3; ++i) {
        const std::string reply = Exchange(port, "hostile.test\n");
        ASSERT_TRUE(reply == before || IsRecordOf(reply, before)) << label << ", " << c.change;
      }
      c.make();
      const std::string reply = Exchange(port, "hostile.test\n");
      EXPECT_TRUE(reply == c.expected || IsRecordOf(reply, c.expected))
          << label << ", " << c.change << ": " << reply;
      before = c.expected;
    }
  }
}

// A file written through one descriptor, in place or created anew, is not
// taken half written: queries while the writer pauses halfway (the record
// not written yet) get the version before (or, when no query came since the
// close before, an older one), and a query right after the close the new
// one. Clients asking all the while during the edits in place, some of them
// back to back, never get NOT FOUND. (A file created anew is missing for a
// moment between its removal and its creation: no clients then.)
TEST(ConfigFileTest, FileBeingWrittenIsNotTakenHalfWritten) {
  const uint16_t port = FreePort();
  const std::string daemon = DaemonConfig(port);
  Server server(daemon + Section("Version 0"), port);
  ASSERT_TRUE(server.started());
  // Read once before: the copy that answers while the file is written.
  ASSERT_TRUE(IsRecordOf(Exchange(port, "hostile.test\n"), "Version 0"));
  const std::string path = server.ConfigPath();
  const auto put = [](int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto any_version = [](const std::string& reply) {
    return reply.rfind("Domain Name: hostile.test\n", 0) == 0 &&
           reply.find("\nRegistrant Name: Version ") != std::string::npos;
  };
  int version = 0;
  for (const bool anew : {false, true}) {
    const char* label = anew ? "created anew" : "in place";
    std::atomic<bool> stop{false};
    std::atomic<int> records{0}, other{0};
    StoppingThreads clients(stop);
    for (int c = 0; c < (anew ? 0 : 2); ++c)
      clients.Add([&] {
        while (!stop) {
          if (any_version(Exchange(port, "hostile.test\n"))) {
            ++records;
          } else {
            ++other;
          }
        }
      });
    bool asked_after_close = true;
    for (int i = 0; i < (anew ? 5 : 10); ++i, ++version) {
      const std::string before = "Version " + std::to_string(version);
      const std::string after = "Version " + std::to_string(version + 1);
      int fd = -1;
      if (anew) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      } else {
        fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      }
      ASSERT_GE(fd, 0);
      put(fd, daemon);
      for (int q = 0; q < 3; ++q) {
        const std::string reply = Exchange(port, "hostile.test\n");
        EXPECT_TRUE(asked_after_close ? IsRecordOf(reply, before) : any_version(reply))
            << label << ", half written: " << reply;
      }
      std::this_thread::sleep_for(20ms);  // the writer's pause, for the clients
      put(fd, Section(after));
      ASSERT_EQ(close(fd), 0);
      // In place, every other edit is followed at once by the next.
      asked_after_close = anew || i % 2 == 1;
      if (asked_after_close) {
        const std::string reply = Exchange(port, "hostile.test\n");
        EXPECT_TRUE(IsRecordOf(reply, after)) << label << ", closed: " << reply;
      }
    }
    clients.Join();
    EXPECT_EQ(other, 0) << label;
    if (!anew) {
      EXPECT_GT(records, 0);
    }
  }
}

// The log is written in the directory of the configuration file (the
// service's working directory), three entries a query: that does not make
// the file be read again. A touch does, once.
TEST(ConfigFileTest, TheLogBesideTheFileDoesNotMakeItReadAgain) {
  {
    // inotify must be there for the service to tell.
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no inotify";
    close(fd);
  }
  const uint16_t port = FreePort(), metrics = FreePort();
  Server server(DaemonConfig(port, "MetricsPort = " + std::to_string(metrics), kSection), port);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(IsRecord(Exchange(port, "hostile.test\n")));
  const auto reads = [&] { return ScrapeMetrics(metrics)["vireod_config_file_reads_total{}"]; };
  const double first = reads();
  ASSERT_GE(first, 1);
  // Just changed: without the watch, its times would prove nothing for a
  // second, and every query in that second would read it again.
  ASSERT_EQ(utimensat(AT_FDCWD, server.ConfigPath().c_str(), nullptr, 0), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(IsRecord(Exchange(port, "hostile.test\n")));
  EXPECT_EQ(reads(), first + 1);
  EXPECT_GE(CountLog(server.LogPath(), "Requested domain hostile.test"), 21u);
}

// Far-future file times are converted without overflow (the sanitizer
// builds would end the process) and answered as usual.
TEST(ConfigFileTest, FarFutureFileTimes) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "", kSection), port);
  ASSERT_TRUE(server.started());
  for (const time_t seconds : {time_t{13569465600} /* 2400-01-01 */, time_t{1} << 62}) {
    const timespec times[2] = {{seconds, 0}, {seconds, 999999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, server.ConfigPath().c_str(), times, 0), 0);
    EXPECT_TRUE(IsRecord(Exchange(port, "hostile.test\n")));
  }
  EXPECT_TRUE(server.child().Running());
}

}  // namespace
}  // namespace vireod::testing
