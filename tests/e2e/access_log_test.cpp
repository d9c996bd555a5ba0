// The access log of the built binary: one JSON line for each query of
// either protocol and for each refused connection, read back by Python's
// json module, every field what the client saw; and a rotation by rename
// and SIGHUP under load, which loses and doubles nothing.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

using nlohmann::json;

const char* kSections = "[access.test]\nrName = Accessed\n";

// Each line of the file at `path` as Python's json module reads it (and
// writes it back): what a log shipper gets. Empty, with a failure, when a
// line is no JSON object.
std::vector<json> PythonLines(const std::string& path) {
  const std::string command =
      "/usr/bin/python3 -c '"
      "import json, sys\n"
      "for line in open(sys.argv[1], \"rb\"):\n"
      "  value = json.loads(line)\n"
      "  assert isinstance(value, dict) and line.endswith(b\"}\\n\")\n"
      "  print(json.dumps(value))\n"
      "' " +
      path;
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<json> lines;
  if (pipe == nullptr) return lines;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "python could not read " << path;
  if (status != 0) return {};
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(json::parse(out.substr(start, end - start)));
  return lines;
}

size_t CountLines(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

uint16_t LocalPort(const Client& client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// What a client saw of one query or refused connection: what its line
// must say.
struct Seen {
  std::string protocol, client;
  uint16_t port = 0;
  std::optional<std::string> key;
  std::string outcome;
  std::optional<int> status;
  size_t bytes = 0;
  std::optional<std::string> reason;
};

class Witness {
 public:
  void Add(Seen seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

std::string Get(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A mixed load from five addresses at once: WHOIS records, NOT FOUND, a key
// that is not UTF-8, a line too long, queries over the rate limit; RDAP 200
// (GET and HEAD), 404, 400, 405, 429; connections over the per-address cap
// of each protocol. Every one of them is exactly one line.
TEST(AccessLogTest, EveryQueryAndRefusalOfAMixedLoadIsOneLine) {
  const uint16_t port = FreePort(), rdap = FreePort();
  Server server(DaemonConfig(port,
                             "RdapPort = " + std::to_string(rdap) +
                                 "\nRdapBind = 127.0.0.1\nRateLimit = 5\n"
                                 "MaxConnectionsPerIP = 2\nAccessLog = access.log\n",
                             kSections),
                port);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(WaitListening(rdap));

  Witness witness;
  const auto whois = [&](const char* source, const std::string& line,
                         std::optional<std::string> key, const std::string& outcome) {
    Client client(port, "127.0.0.1", source);
    client.Send(line);
    const std::string reply = client.ReadToEnd();
    witness.Add({"whois", source, LocalPort(client), std::move(key), outcome, std::nullopt,
                 reply.size(), std::nullopt});
    return reply;
  };
  const auto http = [&](const char* source, const std::string& request,
                        std::optional<std::string> key, const std::string& outcome) {
    Client client(rdap, "127.0.0.1", source);
    const Http response = SendHttp(client, request);
    witness.Add({"rdap", source, LocalPort(client), std::move(key), outcome, response.status,
                 response.body.size(), std::nullopt});
    return response.status;
  };
  const auto refused = [&](const char* source, uint16_t to, const std::string& protocol) {
    // Three at once for a cap of two: the server closes one of them (which
    // one depends on which of its threads takes each first).
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
      clients.push_back(std::make_unique<Client>(to, "127.0.0.1", source));
    const Client* closed = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& client : clients) {
        pollfd p{client->fd(), POLLIN, 0};
        char byte;
        if (poll(&p, 1, 0) > 0 && recv(client->fd(), &byte, 1, MSG_DONTWAIT) <= 0)
          closed = client.get();
      }
      return closed != nullptr;
    }));
    witness.Add({protocol, source, LocalPort(*closed), std::nullopt, "refused", std::nullopt, 0,
                 "per_address"});
  };

  const std::string record = whois("127.0.0.1", "access.test\r\n", "access.test", "file");
  ASSERT_TRUE(record.starts_with("Domain Name: access.test\n")) << record;
  std::atomic<bool> stop{false};
  {
    StoppingThreads load(stop);
    load.Add([&] {
      EXPECT_EQ(whois("127.0.0.2", "access.test\r\n", "access.test", "file"), record);
      EXPECT_EQ(whois("127.0.0.2", "Missing.TEST\n", "missing.test", "not_found"), "NOT FOUND");
      // Lower-cased, '"' as '\'', each broken UTF-8 sequence as '?': the
      // key as it was looked up, escaped for JSON.
      EXPECT_EQ(whois("127.0.0.2",
                      "B\xFF\xC3"
                      "AD\x01\"\xE2\x80\xAE\r\n",
                      "b??ad\x01'\xE2\x80\xAE", "not_found"),
                "NOT FOUND");
      EXPECT_EQ(whois("127.0.0.2", std::string(16385, 'a') + "\n", std::nullopt, "bad_request"),
                "");
    });
    load.Add([&] {
      for (int i = 0; i < 7; ++i) {
        const std::string key = "r" + std::to_string(i) + ".test";
        const bool over = i >= 5;
        EXPECT_EQ(whois("127.0.0.3", key + "\r\n", key, over ? "rate_limited" : "not_found"),
                  over ? "RATE LIMIT EXCEEDED" : "NOT FOUND");
      }
      EXPECT_EQ(http("127.0.0.3", Get("GET", "/domain/access.test"), "access.test", "rate_limited"),
                429);
    });
    // Each from an address of its own: an HTTP connection the client
    // closes counts until the server has seen the close.
    load.Add([&] {
      EXPECT_EQ(http("127.0.1.1", Get("GET", "/domain/ACCESS.test."), "access.test", "file"), 200);
      EXPECT_EQ(http("127.0.1.2", Get("HEAD", "/domain/access.test"), "access.test", "file"), 200);
      EXPECT_EQ(http("127.0.1.3", Get("GET", "/domain/missing.test"), "missing.test", "not_found"),
                404);
      EXPECT_EQ(http("127.0.1.4", Get("GET", "/domain/a..b"), std::nullopt, "bad_request"), 400);
      EXPECT_EQ(http("127.0.1.5", Get("POST", "/domain/access.test"), std::nullopt, "bad_request"),
                405);
    });
    load.Add([&] { refused("127.0.0.5", port, "whois"); });
    load.Add([&] { refused("127.0.0.6", rdap, "rdap"); });
  }

  const std::vector<Seen> seen = witness.All();
  // RDAP's line comes once its response has gone: a moment after the
  // client has it.
  const std::string path = server.dir().File("access.log");
  ASSERT_TRUE(WaitUntil([&] { return CountLines(path) >= seen.size(); }));
  const std::vector<json> lines = PythonLines(path);
  ASSERT_EQ(lines.size(), seen.size()) << ReadFile(path);

  // Each connection has its own port: one line for each, none left over.
  std::map<std::tuple<std::string, std::string, uint16_t>, json> by_connection;
  for (const json& line : lines) {
    const std::vector<std::string> fields = {"time",     "protocol", "client",     "port",
                                             "key",      "outcome",  "reason",     "status",
                                             "database", "bytes",    "duration_us"};
    std::vector<std::string> names;
    for (const auto& [name, value] : line.items()) names.push_back(name);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              std::set<std::string>(fields.begin(), fields.end()));
    EXPECT_TRUE(
        FullMatch(line["time"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))
        << line;
    EXPECT_GE(line["duration_us"].get<int64_t>(), 0);
    EXPECT_TRUE(line["database"].is_null());
    const auto id =
        std::make_tuple(line["protocol"].get<std::string>(), line["client"].get<std::string>(),
                        line["port"].get<uint16_t>());
    EXPECT_TRUE(by_connection.emplace(id, line).second) << "twice: " << line;
  }
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.protocol + " " + s.client + ":" + std::to_string(s.port) + " " +
                 s.key.value_or("(no key)"));
    const auto found = by_connection.find({s.protocol, s.client, s.port});
    ASSERT_NE(found, by_connection.end());
    const json& line = found->second;
    EXPECT_EQ(line["key"], s.key ? json(*s.key) : json());
    EXPECT_EQ(line["outcome"], s.outcome);
    EXPECT_EQ(line["status"], s.status ? json(*s.status) : json());
    EXPECT_EQ(line["bytes"], s.bytes);
    EXPECT_EQ(line["reason"], s.reason ? json(*s.reason) : json());
  }
}

// A rotation: the file renamed, then SIGHUP, while clients query without a
// pause. Every query is one line, in the old file or the new one.
TEST(AccessLogTest, RotationUnderLoadLosesAndDoublesNothing) {
  const uint16_t port = FreePort();
  Server server(DaemonConfig(port, "AccessLog = access.log", kSections), port);
  ASSERT_TRUE(server.started());
  const std::string path = server.dir().File("access.log");
  std::atomic<bool> stop{false};
  std::atomic<int> next{0}, answered{0}, wrong{0};
  {
    StoppingThreads load(stop);
    for (int t = 0; t < 4; ++t) {
      load.Add([&] {
        while (!stop) {
          const int i = next++;
          Client client(port);
          client.Send("q" + std::to_string(i) + ".test\r\n");
          ++(client.ReadToEnd() == "NOT FOUND" ? answered : wrong);
        }
      });
    }
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(WaitUntil([&] { return answered >= round * 100; }));
      std::filesystem::rename(path, path + "." + std::to_string(round));
      server.child().Signal(SIGHUP);
      ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(path); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return answered >= 400; }));
  }
  EXPECT_EQ(wrong, 0);
  std::map<std::string, int> keys;
  for (const std::string& file : {path + ".1", path + ".2", path + ".3", path}) {
    const std::vector<json> lines = PythonLines(file);
    EXPECT_FALSE(lines.empty()) << file;
    for (const json& line : lines) ++keys[line["key"].get<std::string>()];
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(next.load()));
  for (int i = 0; i < next; ++i) EXPECT_EQ(keys["q" + std::to_string(i) + ".test"], 1) << i;
}

// AccessLogMaskClients: a client's network only, no port. An access log
// that cannot be made fails the start, and says why.
TEST(AccessLogTest, MaskedClientsAndAFileThatCannotBeMade) {
  const uint16_t port = FreePort();
  {
    Server server(DaemonConfig(port, "AccessLog = access.log\nAccessLogMaskClients = 1", kSections),
                  port);
    ASSERT_TRUE(server.started());
    Client client(port, "127.0.0.1", "127.0.7.9");
    client.Send("access.test\r\n");
    client.ReadToEnd();
    const std::vector<json> lines = PythonLines(server.dir().File("access.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["client"], "127.0.7.0");
    EXPECT_TRUE(lines[0]["port"].is_null());
  }
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), DaemonConfig(port, "AccessLog = missing/access.log"));
  Child::Options options;
  options.args = {"-c", dir.File("vireod.conf"), "-r"};
  options.cwd = dir.path();
  const RunResult run = RunToEnd(options);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_EQ(run.err,
            "vireod: cannot open access log: Unable to create file \"missing/access.log\" (" +
                dir.File("missing/access.log") + ": No such file or directory)\n");
}

}  // namespace
}  // namespace vireod::testing
