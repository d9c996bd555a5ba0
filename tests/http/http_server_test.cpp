// HttpServer's limit on a whole request, against a handler that reads
// bodies: the body counts, however steadily it comes.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;

// Reads any body and answers 200 once it is in.
class BodyReader : public HttpHandler {
 public:
  MHD_Result Access(const HttpPeer&, MHD_Connection* connection, const char*, const char*,
                    const char*, size_t* upload_size, void** state) override {
    if (*state == nullptr) {
      *state = this;
      return MHD_YES;
    }
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }
  void Completed(void** state, bool) override { *state = nullptr; }
  void Accepted() override {}
  void Refused(Refusal, const ClientInfo&, bool) override {}
};

TEST(HttpServerTest, RequestTimeoutCountsTheBody) {
  ClientTable clients({0, 0});
  BodyReader handler;
  HttpServerOptions options;
  const uint16_t port = testing::FreePort();
  options.bindings = {{"127.0.0.1", port}};
  options.limits.timeout = 10s;
  options.limits.request_timeout = 1s;
  HttpServer server(options, clients, handler);
  server.Start();
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n";
  testing::Client whole(port);
  EXPECT_EQ(testing::SendHttp(whole, head + "12345678").status, 200);
  testing::Client drip(port);
  drip.Send(head);
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 8 && !closed; ++i) {
    drip.Send("x");
    closed = drip.WaitClosed(300ms);
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(drip.ReadToEnd(100ms), "");  // ended, not answered
}

}  // namespace
}  // namespace vireod
