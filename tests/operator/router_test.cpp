// The service's router in process, served on a free port, with a route that fails.
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/routes/routes.h"
#include "operator_process.h"
#include "zx/testing/service_fixture.h"

namespace zephranox::testing {
namespace {

zx::http::Task<void> FailingHandler(zx::http::Exchange&) {
  throw std::runtime_error("handler broke");
  co_return;
}

TEST(OperatorRouter, FailingHandlerGives500AndTheNextRequestIsServed) {
  zephranox::config::Config cfg;
  cfg.Port = 4688;
  zx::testing::ServiceFixture service({.config = cfg, .routes = [](zx::http::Router& router) {
                                         router.Get("/api/v1/fail", FailingHandler);
                                       }});
  service.Start();
  const int port = service.port();

  // Both on one keep-alive connection would be stronger, but a fresh one per request shows the
  // process and its I/O threads go on serving.
  auto failed = HttpRequest(port, "GET", "/api/v1/fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  auto next = HttpRequest(port, "GET", "/api/v1/status");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"in_cluster":false,"port":4688,"status":"running","version":"1.0.0"})");
}

TEST(OperatorRouter, WebSocketOriginCheck) {
  zx::http::Request req;
  EXPECT_TRUE(routes::WebSocketOriginCheck(false)(req));
  req.headers.Set("Origin", "https://evil.example");
  EXPECT_FALSE(routes::WebSocketOriginCheck(false)(req));
  req.headers.Set("Origin", "zxapp://localhost");
  EXPECT_TRUE(routes::WebSocketOriginCheck(false)(req));
  req.headers.Set("Origin", "http://localhost:5422");
  EXPECT_FALSE(routes::WebSocketOriginCheck(false)(req));
  EXPECT_TRUE(routes::WebSocketOriginCheck(true)(req));
  // The service's own address, in each form it listens on, on the port the request came in on.
  req.local_port = 4688;
  for (const char* own : {"http://127.0.0.1:4688", "http://localhost:4688", "http://[::1]:4688"}) {
    req.headers.Set("Origin", own);
    EXPECT_TRUE(routes::WebSocketOriginCheck(false)(req)) << own;
  }
  // From a browser the same Origin is a page another program served on the port: refused.
  for (const char* mark : {"User-Agent", "Sec-Fetch-Mode"}) {
    req.headers.Set(mark, mark == std::string("User-Agent") ? "Mozilla/5.0" : "websocket");
    for (const char* own : {"http://127.0.0.1:4688", "http://localhost:4688", "http://[::1]:4688"}) {
      req.headers.Set("Origin", own);
      EXPECT_FALSE(routes::WebSocketOriginCheck(false)(req)) << own << " with " << mark;
    }
    req.headers.Set("Origin", "zxapp://localhost");
    EXPECT_TRUE(routes::WebSocketOriginCheck(false)(req)) << mark;
    req.headers.Remove(mark);
  }
  req.headers.Set("Origin", "http://10.1.2.3:4688");
  EXPECT_FALSE(routes::WebSocketOriginCheck(false)(req));
  EXPECT_TRUE(routes::WebSocketOriginCheck(false, "10.1.2.3")(req));
  req.headers.Set("Origin", "http://[::1]:4689");
  EXPECT_FALSE(routes::WebSocketOriginCheck(false)(req));
}

TEST(OperatorRouter, RequestLogLine) {
  zx::http::RequestLogEntry e;
  e.start = std::chrono::system_clock::now();
  e.latency = std::chrono::microseconds(1500);
  e.status = 404;
  e.client_address = "127.0.0.1";
  e.method = "GET";
  e.path = "/api/v1/x";
  e.raw_query = "a=1";
  const std::string line = routes::RequestLogLine(e);
  EXPECT_NE(line.find(" | 404 | "), std::string::npos) << line;
  EXPECT_NE(line.find("1.500ms"), std::string::npos) << line;
  EXPECT_NE(line.find("127.0.0.1 | GET     \"/api/v1/x?a=1\"\n"), std::string::npos) << line;

  // A terminal's token never reaches the log.
  for (auto [query, logged] : std::vector<std::pair<std::string, std::string>>{
           {"id=abc&shellToken=s3cr3t%3D", "id=abc&shellToken=***"},
           {"shellToken=a&shellToken=b&x=", "shellToken=***&shellToken=***&x="},
           {"shellTokens=1", "shellTokens=1"},
       }) {
    e.raw_query = query;
    EXPECT_NE(routes::RequestLogLine(e).find("?" + logged + "\""), std::string::npos)
        << routes::RequestLogLine(e);
  }
}

}  // namespace
}  // namespace zephranox::testing
