// The WebSocket client against a local WebSocket server: connect with headers, text and binary
// both ways, both sides closing, and the refusals.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "zx/desktop/plugins/minisign.h"
#include "zx/desktop/plugins/plugins.h"
#include "zx/http/response.h"
#include "zx/http/server.h"
#include "zx/http/websocket.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using zx::http::Exchange;
using zx::http::Task;

// "/echo" sends "hello <X-Test header>" first, then echoes every message as it came; "bye"
// makes it close with 4001 "done". "/plain" is no WebSocket.
class EchoServer {
 public:
  EchoServer() {
    zx::http::Router r;
    r.Get("/echo", [](Exchange& ex) -> Task<void> {
      std::string hello = "hello " + std::string(ex.request().headers.GetOr("X-Test"));
      auto accepted = co_await zx::http::AcceptWebSocket(ex, {});
      if (!accepted) co_return;
      std::shared_ptr<zx::http::WebSocket> ws = *accepted;
      (void)ws->SendText(hello);
      for (;;) {
        auto msg = co_await ws->Read();
        if (!msg) co_return;
        if (!msg->binary && msg->data == "bye") {
          (void)ws->Close(4001, "done");
          co_await ws->Flush();
          co_return;
        }
        (void)ws->Send(*msg);
      }
    });
    r.Get("/plain", [](Exchange& ex) -> Task<void> {
      ex.Reply(zx::http::TextReply(200, "not a socket"));
      co_return;
    });
    zx::http::ServerOptions o;
    o.io_threads = 1;
    auto s = zx::http::Server::Listen(o, std::move(r));
    if (!s) throw std::runtime_error(s.error().what());
    server_ = std::move(*s);
    server_->Start();
  }
  ~EchoServer() { (void)server_->Shutdown(std::chrono::milliseconds(500)); }
  std::string url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

 private:
  std::unique_ptr<zx::http::Server> server_;
};

class CtxWebSocket : public ::testing::Test {
 protected:
  test::Answer Call(const std::string& cmd, json::object args, const std::string& view = "main") {
    return test::CallWith(app_, *ws_, cmd, std::move(args), view);
  }
  // The messages that reached `view` as the connection's event, once `n` are there.
  std::vector<json::value> Messages(std::uint64_t id, std::size_t n,
                                    const std::string& view = "main") {
    const std::string name = "websocket://" + std::to_string(id);
    auto pick = [&](const std::vector<test::SentEvent>& ev) {
      std::vector<json::value> out;
      for (const auto& e : ev)
        if (e.name == name && e.view == view) out.push_back(e.payload);
      return out;
    };
    return pick(fake_->WaitFor([&](const auto& ev) { return pick(ev).size() >= n; }));
  }

  EchoServer server_;
  std::shared_ptr<test::FakeApp> fake_ = std::make_shared<test::FakeApp>();
  zx::app::AppHandle app_{fake_};
  std::shared_ptr<Plugin> ws_ = MakeWebSocketPlugin();
};

TEST_F(CtxWebSocket, TextAndBinaryBothWaysThenTheClientCloses) {
  auto c = Call("connect", {{"url", server_.url("/echo")},
                            {"headers", json::array{json::array{"X-Test", "yes"}}}});
  ASSERT_TRUE(c.ok) << c.value;
  const auto id = c.value.to_number<std::uint64_t>();
  ASSERT_TRUE(Call("send", {{"id", id}, {"message", {{"type", "Text"}, {"data", "ping"}}}}).ok);
  ASSERT_TRUE(Call("send", {{"id", id},
                            {"message", {{"type", "Binary"}, {"data", json::array{0, 1, 255}}}}})
                  .ok);
  auto got = Messages(id, 3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], (json::value{{"type", "Text"}, {"data", "hello yes"}}));
  EXPECT_EQ(got[1], (json::value{{"type", "Text"}, {"data", "ping"}}));
  EXPECT_EQ(got[2],
            (json::value{{"type", "Binary"}, {"data", Base64(std::string("\0\1\xff", 3))}}));

  // Another page cannot use the connection.
  EXPECT_EQ(
      Call("send", {{"id", id}, {"message", {{"type", "Text"}, {"data", "x"}}}}, "other").value,
      json::value("connection not found"));

  ASSERT_TRUE(Call("send", {{"id", id}, {"message", {{"type", "Close"}}}}).ok);
  got = Messages(id, 4);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[3].at("type"), json::value("Close"));
  EXPECT_EQ(got[3].at("data").at("code"), json::value(1000));
  // A closed connection refuses to send instead of dropping the message.
  EXPECT_EQ(Call("send", {{"id", id}, {"message", {{"type", "Text"}, {"data", "late"}}}}).value,
            json::value("connection closed"));
}

TEST_F(CtxWebSocket, TheServerCloses) {
  auto c = Call("connect", {{"url", server_.url("/echo")}});
  ASSERT_TRUE(c.ok) << c.value;
  const auto id = c.value.to_number<std::uint64_t>();
  // A message as large as a big object's watch event comes through whole.
  const std::string big(300 * 1024, 'w');
  ASSERT_TRUE(Call("send", {{"id", id}, {"message", {{"type", "Text"}, {"data", big}}}}).ok);
  ASSERT_TRUE(Call("send", {{"id", id}, {"message", {{"type", "Text"}, {"data", "bye"}}}}).ok);
  auto got = Messages(id, 3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].at("data"), json::value("hello "));
  EXPECT_EQ(got[1].at("data"), json::value(big));
  EXPECT_EQ(got[2],
            (json::value{{"type", "Close"}, {"data", {{"code", 4001}, {"reason", "done"}}}}));
  // Connections that ended are let go; new ones still work.
  auto again = Call("connect", {{"url", server_.url("/echo")}});
  EXPECT_TRUE(again.ok) << again.value;
  EXPECT_NE(again.value, c.value);
}

TEST_F(CtxWebSocket, Refusals) {
  struct Case {
    std::string url;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {server_.url("/plain"), "no upgrade"},
           {"ws://127.0.0.1:1/echo", "nothing listening"},
           {"not a url", "no address"},
       }) {
    auto a = Call("connect", {{"url", c.url}});
    EXPECT_FALSE(a.ok) << c.why;
    EXPECT_TRUE(a.value.is_string() && !a.value.as_string().empty()) << c.why;
  }
  EXPECT_EQ(Call("connect", {{"url", "not a url"}}).value, json::value("invalid URL: not a url"));
  EXPECT_EQ(Call("send", {{"id", 12345}, {"message", {{"type", "Text"}, {"data", "x"}}}}).value,
            json::value("connection not found"));
  EXPECT_EQ(Call("send", {{"message", {{"type", "Text"}, {"data", "x"}}}}).value,
            json::value("connection not found"));
  auto c = Call("connect", {{"url", server_.url("/echo")}});
  ASSERT_TRUE(c.ok) << c.value;
  EXPECT_EQ(
      Call("send", {{"id", c.value}, {"message", {{"type", "Binary"}, {"data", json::array{256}}}}})
          .value,
      json::value("the body holds a value that is not a byte"));
}

}  // namespace
}  // namespace zx::desktop
