// The configuration file as a hostile input to the built binary: whatever
// sits at its path, the service neither hangs, nor leaks, nor crashes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
// the path), checks that lookups get NOT FOUND at once, then puts the file
// back and checks that the record is found again.
void ExpectNoRecordWhileReplaced(Server& server,
                                 const std::function<void(const std::string&)>& make_it) {
  const std::string path = server.ConfigPath();
  const std::string saved = server.dir().File("saved.conf");
  std::filesystem::rename(path, saved);
  const size_t fds = CountFds(server.child().pid());
  make_it(path);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(server.port(), "hostile.test\n"), "NOT FOUND");
  // Connections may still be closing their own descriptors.
  EXPECT_TRUE(WaitUntil([&] { return CountFds(server.child().pid()) <= fds; }, 2s))
      << CountFds(server.child().pid()) << " descriptors, " << fds << " before";
  std::filesystem::remove(path);
  std::filesystem::rename(saved, path);
  EXPECT_TRUE(IsRecord(Exchange(server.port(), "hostile.test\n")));
}

TEST(ConfigFileTest, WhatReplacesTheFileWhileRunningHoldsNoRecord) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "", kSection), port);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(IsRecord(Exchange(port, "hostile.test\n")));
  ExpectNoRecordWhileReplaced(
      server, [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); });
  ExpectNoRecordWhileReplaced(
      server, [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); });
  ExpectNoRecordWhileReplaced(server, [&](const std::string& path) {
    // A sparse terabyte: far beyond the size limit, never read.
    WriteFile(path, DaemonConfig(port, "", kSection));
    ASSERT_EQ(truncate(path.c_str(), 1LL << 40), 0);
  });
  // A FIFO swapped in last: the stop must not wait on it either.
  std::filesystem::remove(server.ConfigPath());
  ASSERT_EQ(mkfifo(server.ConfigPath().c_str(), 0644), 0);
  EXPECT_EQ(Exchange(port, "hostile.test\n"), "NOT FOUND");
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
