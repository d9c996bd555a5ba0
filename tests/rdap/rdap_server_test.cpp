// RdapServer against a backend the test controls: the stop while a lookup
// is being handed to a lookup thread.
#include "rdap/rdap_server.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;

// Every query goes to the lookup threads; Start runs `hand_off` first.
class HandOffQueries : public Queries {
 public:
  std::optional<LookupResult> StartWhois(std::string_view line, PendingLookup* pending) override {
    *pending = PendingLookup{Protocol::kWhois, std::string(line), {}, {}};
    return std::nullopt;
  }
  std::optional<LookupResult> StartRdap(const DomainForms& name, PendingLookup* pending,
                                        std::string_view) override {
    if (hand_off) hand_off();
    *pending = PendingLookup{Protocol::kRdap, {}, name, {}};
    return std::nullopt;
  }
  LookupResult Finish(const PendingLookup&) override {
    std::this_thread::sleep_for(500ms);  // still suspended when the daemon stops
    return {};
  }

  std::function<void()> hand_off;
};

// A stop that begins while a request is between its checks and the
// suspension of its connection: libmicrohttpd must never be stopped with a
// suspended connection (it aborts the process). The request is answered
// 503 instead of suspended.
TEST(RdapServerTest, StopDuringTheHandOffOfALookup) {
  ClientTable clients({0, 0});
  ThreadPool lookups(1);
  HandOffQueries queries;
  Metrics metrics;
  testing::TempDir dir;
  EventLog log(dir.File("rdap.log"));
  Logger logger(log, "test");
  ClientEvents events(metrics, logger, 0);
  std::atomic<bool> entered{false}, stopping{false};
  queries.hand_off = [&] {
    entered = true;
    testing::WaitUntil([&] { return stopping.load(); }, 5s);
    std::this_thread::sleep_for(200ms);  // the stop is under way meanwhile
  };
  const uint16_t port = testing::FreePort();
  RdapServerOptions options;
  options.bindings = {{"127.0.0.1", port}};
  RdapServer server(options, clients, lookups, queries, events);
  server.Start();
  testing::Http answer;
  std::thread client([&] {
    testing::Client connection(port);
    answer = testing::SendHttp(connection,
                               "GET /domain/example.com HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));
  stopping = true;
  server.Stop();
  client.join();
  // Answered 503, or closed by the stop before the answer left.
  EXPECT_TRUE(answer.status == 503 || answer.status == 0) << answer.status;
}

}  // namespace
}  // namespace vireod
