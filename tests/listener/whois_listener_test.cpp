#include "listener/whois_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "listener/errors.h"
#include "net/bind_error.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Exchange;
using testing::FreePort;

// A query's note: its line ("limited:<line>" over the rate limit).
struct LineNote final : QueryNote {
  explicit LineNote(std::string text) : line(std::move(text)) {}
  std::string line;
};

// A handler that answers "R:<line>" (inline, or on a lookup thread for
// lines that start with "pool") and records what the listener's calls saw.
class RecordingHandler : public ListenerHandler {
 public:
  void BeforeBind(const Binding& binding) override {
    events.push_back("before " + binding.ip + ":" + std::to_string(binding.port));
  }
  void AfterBind() override {
    events.push_back(std::string("after, listening: ") +
                     (after_bind_probe && after_bind_probe() ? "yes" : "no"));
  }
  void Accepted() override { ++accepted; }
  void Connected(const ClientInfo& client) override {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.push_back(client.address.WithPort(client.server_port));
  }
  Reply Answer(std::string_view line_view) override {
    const std::string line(line_view);
    auto note = std::make_unique<LineNote>(line);
    if (line.starts_with("pool") || line == "slow" || line == "throw") {
      return {{},
              [this, line] {
                std::string reply = Make(line);
                if (line == "slow") std::this_thread::sleep_for(300ms);
                return reply;
              },
              std::move(note)};
    }
    return {Make(line), {}, std::move(note)};
  }
  std::unique_ptr<QueryNote> RateLimited(const ClientInfo& client, std::string_view line,
                                         bool first) override {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.push_back(std::to_string(static_cast<int>(Refusal::kRateLimited)) + " " +
                        client.address.ToString() + (first ? " first" : ""));
    return std::make_unique<LineNote>("limited:" + std::string(line));
  }
  void Done(const ClientInfo&, std::unique_ptr<QueryNote> note, size_t sent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(static_cast<const LineNote&>(*note).line + " " + std::to_string(sent));
  }
  void Rejected(const ClientInfo&, std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rejected_.emplace_back(reason);
  }
  void Ended(const ClientInfo&, std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.emplace_back(reason);
  }
  void Refused(Refusal refusal, const ClientInfo& client, bool first) override {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.push_back(std::to_string(static_cast<int>(refusal)) + " " +
                        client.address.ToString() + (first ? " first" : ""));
  }

  std::atomic<int> accepted{0};
  // Activating thread only.
  std::vector<std::string> events;
  std::function<bool()> after_bind_probe;

  std::mutex mutex_;
  std::vector<std::string> lookups_, peers_, errors_, refusals_, done_, rejected_;

 private:
  std::string Make(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lookups_.push_back(line);
    }
    if (line == "throw") throw std::runtime_error("lookup failed");
    if (line == "huge" || line == "pool-huge") return std::string(16 << 20, 'h');
    return line == "empty" ? "" : "R:" + line;
  }
};

class WhoisListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = FreePort(); }

  void Activate(std::vector<Binding> bindings = {}, ListenerOptions options = {},
                ClientTable::Limits limits = {}) {
    if (bindings.empty()) bindings = {{"127.0.0.1", port_}};
    options.bindings = std::move(bindings);
    clients_ = std::make_unique<ClientTable>(limits);
    server_ = std::make_unique<WhoisListener>(std::move(options), *clients_, lookups_, handler_);
    server_->Activate();
  }

  // Waits until `n` connections have ended.
  std::vector<std::string> Errors(size_t n, std::chrono::milliseconds timeout = 5s) {
    testing::WaitUntil([&] { return ErrorCount() >= n; }, timeout);
    std::lock_guard<std::mutex> lock(handler_.mutex_);
    return handler_.errors_;
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> lock(handler_.mutex_);
    return handler_.errors_.size();
  }
  // Waits until `n` lookups have begun.
  std::vector<std::string> Lookups(size_t n) {
    testing::WaitUntil([&] { return Lookups().size() >= n; }, 5s);
    return Lookups();
  }
  std::vector<std::string> Lookups() {
    std::lock_guard<std::mutex> lock(handler_.mutex_);
    return handler_.lookups_;
  }

  uint16_t port_;
  RecordingHandler handler_;
  ThreadPool lookups_{2};
  std::unique_ptr<ClientTable> clients_;
  // Last, so it goes first: its deactivation still reports into the handler.
  std::unique_ptr<WhoisListener> server_;
};

TEST_F(WhoisListenerTest, ExchangeBytes) {
  Activate();
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"abc\r\n", "R:abc"},
      {"abc\n", "R:abc"},
      {"abc\r\r\n", "R:abc\r"},
      {"\r\n", "R:"},
      {"\n", "R:"},
      {" a\rb\t\n", "R: a\rb\t"},
      {std::string("nul\0x\n", 6), std::string("R:nul\0x", 7)},
      {"\xC3\xBC\xFF\n", "R:\xC3\xBC\xFF"},
      {"empty\n", ""},
      {"pool-a\r\n", "R:pool-a"},
      {std::string(16384, 'a') + "\n", "R:" + std::string(16384, 'a')},
      {std::string(16383, 'a') + "\r\n", "R:" + std::string(16383, 'a')},
      {std::string(16385, 'a') + "\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Exchange(port_, c.request), c.reply) << c.request.substr(0, 40);
  const auto errors = Errors(std::size(cases));
  ASSERT_EQ(errors.size(), std::size(cases));
  // Connections end on their own threads, so their reports may come in any order.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Max line length exceeded."), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Connection Closed Gracefully."),
            static_cast<std::ptrdiff_t>(std::size(cases)) - 1);
  std::lock_guard<std::mutex> lock(handler_.mutex_);
  EXPECT_EQ(handler_.peers_.size(), std::size(cases));
  EXPECT_EQ(handler_.peers_[0], "127.0.0.1:" + std::to_string(port_));
}

// A reply far larger than the socket's buffer waits for room (EPOLLOUT),
// inline or from a lookup thread, and arrives whole before the close.
TEST_F(WhoisListenerTest, ReplyLargerThanTheSocketBufferArrivesWhole) {
  Activate();
  EXPECT_EQ(Exchange(port_, "huge\n"), std::string(16 << 20, 'h'));
  EXPECT_EQ(Exchange(port_, "pool-huge\n"), std::string(16 << 20, 'h'));
  {
    // A client that reads slowly: the reply waits on it, then goes on.
    Client client(port_);
    client.Send("huge\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(client.ReadToEnd(), std::string(16 << 20, 'h'));
  }
  EXPECT_EQ(Errors(3), std::vector<std::string>(3, "Connection Closed Gracefully."));
}

TEST_F(WhoisListenerTest, OverlongLineWithoutLfIsRefusedBeforeAnyLf) {
  Activate();
  Client client(port_);
  client.Send(std::string(16385, 'a'));
  EXPECT_TRUE(client.WaitClosed());  // no LF was ever sent
  EXPECT_EQ(Errors(1), std::vector<std::string>{"Max line length exceeded."});
  EXPECT_TRUE(Lookups().empty());
}

TEST_F(WhoisListenerTest, TwoLinesInOneSendGetOneReplyAndTwoLookups) {
  Activate();
  EXPECT_EQ(Exchange(port_, "first\r\nsecond\r\n"), "R:first");
  EXPECT_EQ(Errors(1), std::vector<std::string>{"Connection Closed Gracefully."});
  EXPECT_EQ(Lookups(), (std::vector<std::string>{"first", "second"}));
}

// Each query's note comes back once, before its connection's end, with the
// bytes of its reply that went: all of them; none for a line after the
// first, a failed lookup or a client gone before its reply. A request
// refused unread is no query: it is rejected.
TEST_F(WhoisListenerTest, EachQueryIsDoneOnceWithTheBytesSent) {
  ListenerOptions options;
  options.rate_limited_reply = "LIMITED";
  Activate({}, options, {0, 6});  // six queries, then over the rate
  EXPECT_EQ(Exchange(port_, "a\n"), "R:a");
  EXPECT_EQ(Exchange(port_, "pool-b\n"), "R:pool-b");
  EXPECT_EQ(Exchange(port_, "first\r\nsecond\r\n"), "R:first");
  EXPECT_EQ(Exchange(port_, "throw\n"), "");
  EXPECT_EQ(Exchange(port_, std::string(16385, 'a') + "\n"), "");
  {
    Client client(port_);
    client.Send("slow\n");
    ASSERT_EQ(Lookups(6).size(), 6u);
    client.Reset();
  }
  ASSERT_EQ(Errors(6).size(), 6u);
  // Its client has no query left: the connection is never reported.
  EXPECT_EQ(Exchange(port_, "over\n"), "LIMITED");
  testing::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(handler_.mutex_);
        return handler_.done_.size() >= 7;
      },
      5s);
  std::lock_guard<std::mutex> lock(handler_.mutex_);
  std::vector<std::string> done = handler_.done_;
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"a 3", "first 7", "limited:over 7", "pool-b 8",
                                            "second 0", "slow 0", "throw 0"}));
  EXPECT_EQ(handler_.rejected_, std::vector<std::string>{"Max line length exceeded."});
}

TEST_F(WhoisListenerTest, ClientThatLeavesEarly) {
  Activate();
  {
    Client partial(port_);
    partial.Send("exam");  // closes without an LF
  }
  EXPECT_EQ(Errors(1).back(), "Connection Closed Gracefully.");
  {
    Client reset(port_);
    reset.Send("exam");
    std::this_thread::sleep_for(50ms);
    reset.Reset();
  }
  EXPECT_EQ(Errors(2).back(), "Socket Error # 104\r\nConnection reset by peer");
  EXPECT_TRUE(Lookups().empty());
}

TEST_F(WhoisListenerTest, FailingLookupEndsTheConnectionWithItsMessage) {
  Activate();
  EXPECT_EQ(Exchange(port_, "throw\n"), "");
  EXPECT_EQ(Errors(1), std::vector<std::string>{"lookup failed"});
}

TEST_F(WhoisListenerTest, ClientGoneBeforeTheReplyGivesASocketError) {
  Activate();
  {
    Client client(port_);
    client.Send("slow\n");
    ASSERT_EQ(Lookups(1).size(), 1u);
    client.Reset();
  }
  const auto errors = Errors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Socket Error # ", 0), 0u) << errors[0];
}

TEST_F(WhoisListenerTest, DeactivationEndsIdleConnectionsAndWaitsForThem) {
  Activate();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<Client>(port_));
  testing::WaitUntil([&] { return server_->OpenConnections() >= 20; }, 1s);
  ASSERT_EQ(server_->OpenConnections(), 20u);
  server_->Deactivate();
  EXPECT_FALSE(server_->active());
  EXPECT_EQ(server_->OpenConnections(), 0u);
  {
    std::lock_guard<std::mutex> lock(handler_.mutex_);
    EXPECT_EQ(handler_.errors_.size(), 20u);  // all reported before deactivation returned
  }
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(1s));
  EXPECT_FALSE(testing::IsListening(port_));
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(WhoisListenerTest, DeactivationWaitsForALookupInProgress) {
  Activate();
  Client client(port_);
  client.Send("slow\n");
  ASSERT_EQ(Lookups(1).size(), 1u);
  server_->Deactivate();
  EXPECT_EQ(Lookups(), std::vector<std::string>{"slow"});
  EXPECT_EQ(server_->OpenConnections(), 0u);
  EXPECT_EQ(Errors(1).size(), 1u);
}

TEST_F(WhoisListenerTest, BindEventsComeBeforeListening) {
  const uint16_t second = FreePort();
  handler_.after_bind_probe = [&] {
    return testing::IsListening(port_) || testing::IsListening(second);
  };
  Activate({{"127.0.0.1", port_}, {"", second}});
  EXPECT_EQ(handler_.events, (std::vector<std::string>{"before 127.0.0.1:" + std::to_string(port_),
                                                       "before :" + std::to_string(second),
                                                       "after, listening: no"}));
  EXPECT_EQ(Exchange(second, "x\n"), "R:x");  // an empty IP listens on every address
  EXPECT_EQ(Exchange(port_, "y\n"), "R:y");
}

TEST_F(WhoisListenerTest, BindFailures) {
  const uint16_t busy = FreePort();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(busy);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  const struct {
    std::string ip;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", busy},       {"localhost", FreePort()}, {"::1::2", FreePort()},
      {"256.0.0.1", FreePort()}, {"1.2.3", FreePort()},     {"192.0.2.1", FreePort()},
  };
  for (const auto& c : cases) {
    // The first entry binds; the failing second must leave it closed again.
    handler_.events.clear();
    try {
      Activate({{"127.0.0.1", port_}, {c.ip, c.port}});
      ADD_FAILURE() << c.ip << " bound";
    } catch (const BindError& e) {
      EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_EQ(handler_.events.size(), 2u) << c.ip;  // BeforeBind for both, no AfterBind
    EXPECT_FALSE(server_->active());
    EXPECT_FALSE(testing::IsListening(port_));
    EXPECT_FALSE(Client(port_).connected()) << c.ip;
  }
  close(holder);
}

TEST_F(WhoisListenerTest, ManyClientsAtOnceAndNothingLeftBehind) {
  Activate();
  const pid_t self = getpid();
  // Warm up so lazily created process state does not count as growth.
  EXPECT_EQ(Exchange(port_, "warm\n"), "R:warm");
  Errors(1);
  const size_t threads = testing::SettledThreads(self), fds = testing::CountFds(self);

  constexpr int kClients = 32, kRequests = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequests; ++r) {
        const std::string query =
            std::string("q").append(std::to_string(c)).append("-").append(std::to_string(r));
        if (Exchange(port_, query + "\r\n") != "R:" + query) ++wrong;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Errors(1 + kClients * kRequests).size(), 1u + kClients * kRequests);
  testing::WaitUntil([&] { return server_->OpenConnections() == 0; }, 2s);
  EXPECT_EQ(server_->OpenConnections(), 0u);
  EXPECT_EQ(testing::SettledThreads(self), threads);
  EXPECT_EQ(testing::CountFds(self), fds);
}

TEST_F(WhoisListenerTest, StopDuringTraffic) {
  Activate();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  testing::StoppingThreads clients(stop);
  for (int c = 0; c < 8; ++c)
    clients.Add([&] {
      while (!stop) {
        const std::string reply = Exchange(port_, "busy\n");
        if (reply == "R:busy") {
          ++answered;
        } else if (!reply.empty() && reply != "<connect failed>") {
          ADD_FAILURE() << reply;
        }
      }
    });
  ASSERT_TRUE(testing::WaitUntil([&] { return answered >= 200; }, 30s)) << answered;
  server_->Deactivate();
  EXPECT_EQ(server_->OpenConnections(), 0u);
  clients.Join();
  std::lock_guard<std::mutex> lock(handler_.mutex_);
  EXPECT_GE(handler_.errors_.size(), static_cast<size_t>(answered.load()));
}

}  // namespace
}  // namespace vireod
