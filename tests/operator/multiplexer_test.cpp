// The WebSocket multiplexer end to end: the service binary in front of the fake API server over
// HTTPS with a token-only context, driven by a real WebSocket client.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "operator_process.h"
#include "zx/kube/kubeconfig.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using zx::testing::FakeApiServer;

constexpr const char* kPods = "/api/v1/namespaces/default/pods";

// A client socket of the multiplexer: frames arrive on a thread of their own.
class MuxClient {
 public:
  // Connecting and the handshake use the throwing overloads, so a refused connection or upgrade
  // leaves the constructor before the reader thread exists.
  MuxClient(int port, const std::string& target = "/wsMultiplexer") : ws_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<uint16_t>(port));
    beast::get_lowest_layer(ws_).connect(ep);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    // Started in the body, not in the initialiser list: mu_, frames_ and ended_ are declared after
    // reader_ and must be built before the thread touches them.
    reader_ = std::thread([this] {
      for (;;) {
        // A new buffer for each read, so one entry of frames_ is one whole message.
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        // Locked only after the blocking read has returned; otherwise Frames() would hang while
        // the service is silent.
        std::lock_guard lk(mu_);
        // Any read error counts as the end, including the one the destructor provokes with its
        // shutdown.
        if (ec) {
          ended_ = true;
          return;
        }
        frames_.push_back(beast::buffers_to_string(buf.data()));
      }
    });
  }
  ~MuxClient() {
    beast::error_code ec;
    // The shutdown wakes a read that is still blocked. Without it the join below would wait for as
    // long as the service keeps the socket open.
    beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
    reader_.join();
  }
  // A write on a socket the service has already ended fails quietly: the waits that follow
  // tell what arrived.
  void Send(const std::string& text) {
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
  }
  // The default user "u" matters: the hand-written CLOSE frame further down names the same userId,
  // path and cluster to hit the same stream.
  void Request(const std::string& cluster, const std::string& path, const std::string& user = "u") {
    Send(json::serialize(json::object{{"clusterId", cluster},
                                      {"path", path},
                                      {"query", "watch=true"},
                                      {"userId", user},
                                      {"type", "REQUEST"}}));
  }
  // Returns a copy, so callers can walk it without the lock while the reader goes on appending.
  std::vector<std::string> Frames() {
    std::lock_guard lk(mu_);
    return {frames_.begin(), frames_.end()};
  }
  // Polls (15 s at most) until `times` frames contain `part`.
  bool WaitFor(const std::string& part, size_t times = 1) {
    for (int i = 0; i < 1500; ++i) {
      // Each poll counts afresh over all frames since the connect, so `times` is a running total:
      // the second "connected" on one socket is awaited with 2, the third with 3. A frame that
      // holds `part` twice counts once.
      size_t n = 0;
      for (const auto& f : Frames())
        if (f.find(part) != std::string::npos) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Polls (15 s at most) until the service ended the socket.
  bool WaitForEnd() {
    for (int i = 0; i < 1500; ++i) {
      {
        // The inner block gives the lock back before the sleep, so the reader can store frames or
        // set ended_ meanwhile.
        std::lock_guard lk(mu_);
        if (ended_) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Dump() {
    std::string out;
    for (const auto& f : Frames()) out += f;
    return out;
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  boost::asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::deque<std::string> frames_;
  bool ended_ = false;
};

// One fake API server serves the whole suite, while each test gets its own home folder and service
// process. What a test leaves in the fake can therefore reach the tests after it.
class MultiplexerRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zx::testing::FakeApiServerOptions options;
    options.transport = zx::testing::FakeTransport::kHttps;
    options.token = "mux-token";
    options.seed_yaml =
        "apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: default}\n"
        "spec: {containers: [{name: c, image: nginx}]}\n";
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it.
    fake_ = std::move(*fake).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // fake_ stays null when the suite's set-up failed; a fatal failure here also keeps the test
    // body from running.
    ASSERT_NE(fake_, nullptr);
    zx::testing::KubeconfigOptions k;
    k.credentials = zx::testing::KubeconfigCredentials::kToken;
    auto path = fake_->WriteKubeconfig(home_.path() / "kubeconfig", k);
    ASSERT_TRUE(path.ok());
    // The service is started with port 0, and the port it really listens on is read back from its
    // log.
    proc_ = std::make_unique<OperatorProcess>(
        home_.path(), std::vector<std::string>{"-port", "0", "-kubeconfig",
                                               (home_.path() / "kubeconfig").string()});
    auto port = proc_->WaitForPort(60s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  static zx::Status Frames(const std::string& body) {
    auto r = fake_->Control("POST", "/__fake/ws-frames", body);
    return r ? zx::Ok() : zx::Status(r.error());
  }

  static FakeApiServer* fake_;
  // Declared before proc_, so it is destroyed after it: the process is gone before its home folder
  // is removed.
  TempDir home_;
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};
FakeApiServer* MultiplexerRoutesTest::fake_ = nullptr;

TEST_F(MultiplexerRoutesTest, ConnectedComesFirstAndCompleteOnlyBeforeANewVersion) {
  MuxClient c(port_);
  c.Request("fake", kPods);
  ASSERT_TRUE(c.WaitFor("\"DATA\"")) << c.Dump();
  // Frames are kept in order of arrival, so once DATA is there the two frames expected ahead of it
  // can be read by index.
  auto first = json::parse(c.Frames()[0]).as_object();
  EXPECT_EQ(first.at("type"), "STATUS");
  // The data field is itself a string of JSON. That is why searches in raw frames for its content
  // need escaped quotes.
  EXPECT_EQ(first.at("data"), R"({"state":"connected","error":""})");
  EXPECT_EQ(json::parse(c.Frames()[1]).at("type"), "COMPLETE");
  // The same resource version twice: DATA only, the second time.
  const std::string ev =
      R"({"type":"MODIFIED","object":{"metadata":{"name":"x","resourceVersion":"77"}}})";
  ASSERT_TRUE(fake_->PushEvent(kPods, ev).ok());
  ASSERT_TRUE(fake_->PushEvent(kPods, ev).ok());
  // The event sits escaped inside data, so its version is followed by a backslash and a quote. Two
  // frames must match, one for each push.
  ASSERT_TRUE(c.WaitFor("\"77\\\"", 2)) << c.Dump();
  std::vector<std::string> types;
  for (const auto& f : c.Frames()) types.emplace_back(json::parse(f).at("type").as_string());
  // STATUS, COMPLETE and DATA from the opening, then COMPLETE, DATA and DATA for the two pushes
  // make six. More pods in the shared fake may add opening frames, so the count is a minimum and
  // the order is checked from the end.
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"COMPLETE", "DATA", "DATA"}));
}

TEST_F(MultiplexerRoutesTest, BinaryFramesComeAsBase64AndAbnormalEndsAreAnnounced) {
  MuxClient c(port_);
  c.Request("fake", kPods);
  ASSERT_TRUE(c.WaitFor("\"DATA\"")) << c.Dump();
  ASSERT_TRUE(
      Frames(R"({"path":"/api/v1/namespaces/default/pods","base64":"eyJiIjoxfQ==","binary":true})")
          .ok());
  // Unescaped quotes here: data and binary are fields of the outer frame, and the base64 text must
  // arrive unchanged.
  ASSERT_TRUE(c.WaitFor(R"("data":"eyJiIjoxfQ==","binary":true)")) << c.Dump();
  // A frame that is no JSON ends the stream with STATUS "error"; the same socket may ask again.
  ASSERT_TRUE(Frames(R"({"path":"/api/v1/namespaces/default/pods","text":"not json"})").ok());
  ASSERT_TRUE(c.WaitFor(R"(\"state\":\"error\",\"error\":\"error unmarshaling message)"))
      << c.Dump();
  c.Request("fake", kPods);
  // Waiting for the new "connected" makes sure a stream is open again before the fake is told to
  // close it.
  ASSERT_TRUE(c.WaitFor(R"(\"state\":\"connected\")", 2)) << c.Dump();
  // A normal close by the cluster: STATUS "closed".
  ASSERT_TRUE(Frames(R"({"path":"/api/v1/namespaces/default/pods","close":1000})").ok());
  ASSERT_TRUE(c.WaitFor(R"({\"state\":\"closed\",\"error\":\"\"})")) << c.Dump();
  // Any other code: STATUS "error" with its text.
  c.Request("fake", kPods);
  ASSERT_TRUE(c.WaitFor(R"(\"state\":\"connected\")", 3)) << c.Dump();
  ASSERT_TRUE(
      Frames(R"({"path":"/api/v1/namespaces/default/pods","close":4001,"reason":"gone"})").ok());
  // The text joins the close code and the reason given to the fake above.
  ASSERT_TRUE(c.WaitFor("websocket closed with code 4001: gone")) << c.Dump();
}

TEST_F(MultiplexerRoutesTest, OpeningFailuresAreTold) {
  MuxClient c(port_, "/api/v1/socket/clusters/any/watch");
  c.Request("", kPods);
  ASSERT_TRUE(c.WaitFor("\"error\"")) << c.Dump();
  // The first frame is a bare error object with no type, compared whole, down to its final
  // newline.
  EXPECT_EQ(c.Frames()[0],
            "{\"clusterId\":\"\",\"error\":\"getting cluster config: getting context: key not "
            "found\"}\n");
  zx::testing::FakeFault fault;
  fault.path = "^/api/v1/namespaces/default/configmaps";
  fault.status = 403;
  ASSERT_TRUE(fake_->InjectFault(fault).ok());
  c.Request("fake", "/api/v1/namespaces/default/configmaps");
  // A failed dial is told twice, as a bare error object and as a STATUS with state "error". Both
  // are awaited, but their order is not checked.
  ASSERT_TRUE(c.WaitFor("{\"clusterId\":\"fake\",\"error\":\"dialing WebSocket: ")) << c.Dump();
  EXPECT_TRUE(c.WaitFor(R"(\"state\":\"error\",\"error\":\"dialing WebSocket: )")) << c.Dump();
  // The fake outlives this test, so the fault must not stay for the next one.
  ASSERT_TRUE(fake_->ClearFaults().ok());
  // A frame that is no JSON object ends the client socket.
  c.Send("nope");
  EXPECT_TRUE(c.WaitForEnd());
}

// Both sockets ask for the same cluster, path and user, so a CLOSE from one must end its own
// stream and leave the other's running.
TEST_F(MultiplexerRoutesTest, TwoSocketsOnOneKeyGetTheirOwnData) {
  MuxClient a(port_);
  MuxClient b(port_, "/ws");
  a.Request("fake", kPods);
  ASSERT_TRUE(a.WaitFor("\"DATA\"")) << a.Dump();
  b.Request("fake", kPods);
  ASSERT_TRUE(b.WaitFor("\"DATA\"")) << b.Dump();
  a.Send(
      R"({"clusterId":"fake","path":"/api/v1/namespaces/default/pods","userId":"u","type":"CLOSE"})");
  // Seeded after the CLOSE, so that only the socket still watching should hear of it.
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: v1\nkind: Pod\nmetadata: {name: late-1, namespace: default}\n"
                         "spec: {containers: [{name: c, image: nginx}]}\n")
                  .ok());
  ASSERT_TRUE(b.WaitFor("late-1")) << b.Dump();
  // Checked only after b has received the pod, which shows that the event did go out.
  EXPECT_EQ(a.Dump().find("late-1"), std::string::npos);
  // The fake saw the context's token on the dials, and the REST host as Origin.
  auto seen = fake_->Requests();
  ASSERT_TRUE(seen.ok());
  int dials = 0;
  for (const auto& r : *seen) {
    // Status 101 marks a completed WebSocket upgrade; plain requests and refused dials are left
    // out.
    if (r.path != kPods || r.status != 101) continue;
    ++dials;
    EXPECT_EQ(r.user, "token-user");
    // A dial without an Origin header makes at() throw, which fails the test too.
    EXPECT_EQ(r.headers.at("origin"), fake_->url());
  }
  // At least two, because the shared fake may also have recorded dials of earlier tests.
  EXPECT_GE(dials, 2);
}

}  // namespace
}  // namespace zephranox::testing
