// The transport: streamed bodies both ways, cancellation, time-outs, WebSocket upgrades and
// CONNECT proxies.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "fake_fixture.h"
#include "zx/testing/connect_proxy.h"

namespace zx::kube::testing {
namespace {

// Runs the transport against a fake API server that SetUp starts before each test body, so the
// tests can read fake_ and Config() straight away.
class TransportTest : public FakeFixture {
 protected:
  void SetUp() override { StartFake(); }
  // A helper that returns a value cannot use ASSERT_TRUE, which returns void, so a failed Create
  // is recorded with EXPECT_TRUE and handed back as null.
  std::shared_ptr<Transport> MakeTransport(RestConfig rc) {
    auto t = Transport::Create(io_.executor(), std::move(rc));
    EXPECT_TRUE(t.ok()) << t.error().what();
    return t.ok() ? *t : nullptr;
  }
  // Waits until the fake has recorded a request whose path and query contain `needle`.
  void AwaitRequest(const std::string& needle) {
    // Polls up to 500 times with 10 ms between tries, so it gives up after about five seconds at
    // the earliest. A failed Requests() call just uses up one try.
    for (int i = 0; i < 500; ++i) {
      auto rs = fake_->Requests();
      if (rs.ok())
        for (const auto& r : *rs)
          if ((r.path + "?" + r.query).find(needle) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL returns from this helper only. A caller on another thread therefore still goes on to
    // its Cancel, which releases a request that would otherwise hang.
    FAIL() << "no request " << needle;
  }
};

TEST_F(TransportTest, WatchBodyArrivesAsItIsWrittenAndCancelEndsIt) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  rc->timeout = std::chrono::milliseconds(300);  // must not cut the watch
  auto client = Client(*rc);
  Request req;
  req.target = "/api/v1/namespaces/default/configmaps?watch=true";
  req.cancel = std::make_shared<Cancellation>();
  auto stream = Run(client->transport().Open(req));
  ASSERT_TRUE(stream.ok()) << stream.error().what();
  EXPECT_EQ((*stream)->status(), 200u);

  // Longer than the time-out, then an event.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(Run(client->Resource(kConfigMaps).Namespace("default").Create(ConfigMap("w1"))).ok());
  std::string got;
  // Watch events are JSON objects ended by a newline, and a chunk may hold just part of one, so
  // chunks are joined until a whole line is there. An empty chunk means the body has ended.
  while (got.find('\n') == std::string::npos) {
    auto chunk = Run((*stream)->Read());
    ASSERT_TRUE(chunk.ok()) << chunk.error().what();
    ASSERT_FALSE(chunk->empty()) << "stream ended early";
    got += *chunk;
  }
  EXPECT_NE(got.find("\"ADDED\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"w1\""), std::string::npos) << got;

  // Run blocks this thread until the read ends, so the cancel has to come from another one. The 50
  // ms give the read time to become pending.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    req.cancel->Cancel();
  });
  auto after = Run((*stream)->Read());
  // Joined before the assertions: an ASSERT that fails returns at once, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().code(), zx::ErrorCode::kCancelled);
}

// A reader on a strand of its own reads the body there, not on the transport's strand: Cancel
// and Shutdown from other threads must still end a pending read, and a Cancel after the end must
// leave the pooled connection alone. Both kinds of reader.
TEST_F(TransportTest, StreamReadersOnAStrandOrNotEndOnCancelAndShutdown) {
  for (bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "reader on a strand" : "reader on the plain executor");
    auto rc = Config();
    ASSERT_TRUE(rc.ok());
    auto t = MakeTransport(*rc);
    auto strand = asio::make_strand(io_.context());
    // Reads one piece in the way this round tests: through Run, or in a coroutine spawned on the
    // strand while this thread waits on the future. That wait also keeps `task` and its captured
    // reference alive until the coroutine is done.
    auto read = [&](ResponseStream& s) -> Result<std::string> {
      if (!on_strand) return Run(s.Read());
      auto task = [&s]() -> asio::awaitable<std::optional<Result<std::string>>> {
        auto piece = co_await s.ReadView();
        if (!piece) co_return Result<std::string>(piece.error());
        // The piece is copied into a string of its own before the coroutine returns, so the caller
        // does not depend on how long the view stays valid.
        co_return Result<std::string>(std::string(*piece));
      };
      return std::move(*asio::co_spawn(strand, task(), asio::use_future).get());
    };
    // Opens a watch on one name and reads its first event, so the caller gets a stream known to be
    // live with its next read left to wait. The watch is opened before the object is created; %3D
    // is an encoded equals sign, giving metadata.name=s-cancelled in the strand round. Failures
    // return early or show up as a null stream.
    auto watch = [&](const std::string& name, std::shared_ptr<Cancellation> cancel) {
      Request req;
      req.target = "/api/v1/namespaces/default/configmaps?watch=true&fieldSelector=" +
                   std::string("metadata.name%3D") + name;
      req.cancel = std::move(cancel);
      auto stream = Run(t->Open(req));
      EXPECT_TRUE(stream.ok()) << stream.error().what();
      if (!stream.ok()) return std::unique_ptr<ResponseStream>();
      EXPECT_TRUE(
          Run(Client(*rc)->Resource(kConfigMaps).Namespace("default").Create(ConfigMap(name)))
              .ok());
      std::string got;
      while (got.find('\n') == std::string::npos) {
        auto chunk = read(**stream);
        EXPECT_TRUE(chunk.ok() && !chunk->empty()) << (chunk.ok() ? "ended" : chunk.error().what());
        if (!chunk.ok() || chunk->empty()) break;
        got += *chunk;
      }
      EXPECT_NE(got.find(name), std::string::npos) << got;
      return std::move(*stream);
    };
    // Both rounds create objects in the same fake, so the prefix keeps the names apart:
    // p-cancelled and then s-cancelled. A repeated name would make the second Create fail.
    const std::string prefix = on_strand ? "s" : "p";

    auto cancel = std::make_shared<Cancellation>();
    auto stream = watch(prefix + "-cancelled", cancel);
    ASSERT_TRUE(stream);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel->Cancel();
    });
    auto after = read(*stream);
    canceller.join();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().code(), zx::ErrorCode::kCancelled);
    stream.reset();

    // A body read to its end, then cancelled: its connection goes on serving.
    Request one;
    one.target = "/version";
    one.cancel = std::make_shared<Cancellation>();
    auto done = Run(t->Open(one));
    ASSERT_TRUE(done.ok()) << done.error().what();
    // Reads up to and including the empty piece that marks the end, so the Cancel below comes
    // after the body is finished. The three requests that follow must then all succeed.
    for (;;) {
      auto piece = read(**done);
      ASSERT_TRUE(piece.ok()) << piece.error().what();
      if (piece->empty()) break;
    }
    one.cancel->Cancel();
    for (int i = 0; i < 3; ++i) {
      Request again;
      again.target = "/version";
      auto v = Run(t->Send(again));
      ASSERT_TRUE(v.ok()) << v.error().what();
      EXPECT_EQ(v->status, 200u);
    }

    // With no cancellation attached, Shutdown is what has to end this read.
    stream = watch(prefix + "-shut", nullptr);
    ASSERT_TRUE(stream);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      t->Shutdown();
    });
    auto ended = read(*stream);
    stopper.join();
    // Shutdown may end the read with an error or with an empty piece; a piece that holds data is
    // the one outcome that fails.
    EXPECT_FALSE(ended.ok() && !ended->empty());
  }
}

TEST_F(TransportTest, TimeoutAndCancellationOfAHangingRequest) {
  zx::testing::FakeFault hang;
  // Anchored at the start only, so the pattern matches both /slow and /slow2, while /version is
  // still answered.
  hang.path = "^/api/v1/namespaces/slow";
  hang.hang = true;
  ASSERT_TRUE(fake_->InjectFault(hang).ok());
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  auto t = MakeTransport(*rc);

  Request timed;
  timed.target = "/api/v1/namespaces/slow";
  timed.timeout = std::chrono::milliseconds(200);
  auto r = Run(t->Send(timed));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), zx::ErrorCode::kDeadlineExceeded);
  EXPECT_NE(r.error().what().find("Get \"" + fake_->url() + "/api/v1/namespaces/slow\""),
            std::string::npos)
      << r.error().what();

  Request cancelled;
  cancelled.target = "/api/v1/namespaces/slow2";
  // Zero must not act as a deadline that has already passed: the result has to be kCancelled, not
  // kDeadlineExceeded.
  cancelled.timeout = std::chrono::milliseconds(0);
  cancelled.cancel = std::make_shared<Cancellation>();
  std::thread canceller([&] {
    // Cancels only once the server has the request, so the cancel meets one in flight. The earlier
    // request is recorded as "slow?", which does not match slow2.
    AwaitRequest("/api/v1/namespaces/slow2");
    cancelled.cancel->Cancel();
  });
  auto c = Run(t->Send(cancelled));
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code(), zx::ErrorCode::kCancelled);

  // The transport still works afterwards.
  Request ok;
  ok.target = "/version";
  auto v = Run(t->Send(ok));
  ASSERT_TRUE(v.ok()) << v.error().what();
  EXPECT_EQ(v->status, 200u);
}

TEST_F(TransportTest, StreamsARequestBodyInChunks) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  auto t = MakeTransport(*rc);
  auto parts = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{R"({"apiVersion":"v1","kind":"ConfigMap",)",
                               R"("metadata":{"name":"chunked"},)", R"("data":{"x":"y"}})"});
  Request req;
  req.method = http::verb::post;
  req.target = "/api/v1/namespaces/default/configmaps";
  req.headers = {{"Content-Type", "application/json"}};
  // Hands out one part per call, then an empty string to end the body: three parts, four calls.
  // The index sits behind a shared_ptr so that copies of the function share one position. Each
  // part alone is broken JSON, so the object exists only if all arrive in order.
  req.body_source =
      [parts, i = std::make_shared<std::size_t>(0)]() -> asio::awaitable<Result<std::string>> {
    if (*i >= parts->size()) co_return std::string();
    co_return (*parts)[(*i)++];
  };
  auto r = Run(t->Send(req));
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->status, 201u) << r->body;
  ASSERT_TRUE(fake_->GetObject("/api/v1/namespaces/default/configmaps/chunked").ok());
}

TEST_F(TransportTest, DialsAWebSocketWatchAndTypesARefusedUpgrade) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  auto client = Client(*rc);
  auto ws = Run(client->transport().DialWebSocket(
      "/api/v1/namespaces/default/configmaps?watch=true", {}, {{"Origin", "http://localhost"}}));
  ASSERT_TRUE(ws.ok()) << ws.error().what();
  ASSERT_TRUE(
      Run(client->Resource(kConfigMaps).Namespace("default").Create(ConfigMap("ws1"))).ok());
  auto msg = Run((*ws)->Read());
  ASSERT_TRUE(msg.ok()) << msg.error().what();
  EXPECT_NE(msg->data.find("\"ws1\""), std::string::npos) << msg->data;
  EXPECT_TRUE(Run((*ws)->Close()).ok());

  // The pod does not exist, so the server answers the upgrade with a plain HTTP error.
  // DialWebSocket must turn that into a typed error that IsNotFound recognises.
  auto refused = Run(client->transport().DialWebSocket(
      "/api/v1/namespaces/default/pods/none/exec?command=x&stdout=true",
      {"v5.channel.k8s.io", "v4.channel.k8s.io"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsNotFound(refused.error()))
      << refused.error().code() << " " << refused.error().what();
}

TEST_F(TransportTest, UpgradeHandsOverTheRawConnection) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  auto client = Client(*rc);
  Request req;
  req.target = "/api/v1/namespaces/default/configmaps?watch=true";
  req.headers = {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Origin", "http://localhost"}};
  auto up = Run(client->transport().Upgrade(req));
  ASSERT_TRUE(up.ok()) << up.error().what();
  ASSERT_EQ(up->response.status, 101u);
  ASSERT_TRUE(up->stream);
  // The server computes this value from the Sec-WebSocket-Key sent above, so the two strings must
  // be changed together.
  EXPECT_EQ(up->response.headers["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ASSERT_TRUE(
      Run(client->Resource(kConfigMaps).Namespace("default").Create(ConfigMap("raw1"))).ok());
  std::string bytes;
  // These are raw bytes off the connection, frame headers included, and a read need not line up
  // with a frame, so they are gathered until the object's name appears.
  while (bytes.find("raw1") == std::string::npos) {
    auto chunk = Run(up->stream->Read());
    ASSERT_TRUE(chunk.ok()) << chunk.error().what();
    ASSERT_FALSE(chunk->empty());
    bytes += *chunk;
  }
  // 0x81 is the final-frame bit 0x80 plus the text opcode 0x1. Without the cast a signed char
  // would hold -127 and never equal it.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x81u);  // a final text frame, unmasked

  Request missing = req;
  missing.target = "/api/v1/namespaces/default/nothings?watch=true";
  auto refused = Run(client->transport().Upgrade(missing));
  // Unlike DialWebSocket, Upgrade reports a refusal as a successful result: the caller has to
  // check the status and finds no stream.
  ASSERT_TRUE(refused.ok()) << refused.error().what();
  EXPECT_EQ(refused->response.status, 404u);
  EXPECT_FALSE(refused->stream);
}

TEST_F(TransportTest, ReachesTheServerThroughAConnectProxyAndReusesTheTunnel) {
  zx::testing::ConnectProxy proxy;
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  rc->proxy_url = proxy.url();
  auto client = Client(*rc);
  for (int i = 0; i < 3; ++i) {
    auto v = Run(client->GetRaw("/version"));
    ASSERT_TRUE(v.ok()) << v.error().what();
  }
  EXPECT_EQ(proxy.tunnels(), 1);  // one keep-alive connection for all three
  // The CONNECT target is the API server's own host and port, not the proxy's.
  EXPECT_EQ(proxy.last_target(), "127.0.0.1:" + std::to_string(fake_->port()));

  // An upgrade takes a tunnel of its own and stays on it.
  auto ws = Run(client->transport().DialWebSocket(
      "/api/v1/namespaces/default/configmaps?watch=true", {}, {{"Origin", "http://localhost"}}));
  ASSERT_TRUE(ws.ok()) << ws.error().what();
  EXPECT_EQ(proxy.tunnels(), 2);
  ASSERT_TRUE(
      Run(client->Resource(kConfigMaps).Namespace("default").Create(ConfigMap("tunnelled"))).ok());
  auto msg = Run((*ws)->Read());
  ASSERT_TRUE(msg.ok()) << msg.error().what();
  EXPECT_NE(msg->data.find("\"tunnelled\""), std::string::npos) << msg->data;
  EXPECT_TRUE(Run((*ws)->Close()).ok());

  // Nothing is expected to listen on port 1, so the connection to the proxy itself fails. A new
  // client is built from the changed config, and the error text must name the proxy step.
  rc->proxy_url = "http://127.0.0.1:1";
  auto refused = Run(Client(*rc)->GetRaw("/version"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().what().find("proxyconnect tcp"), std::string::npos)
      << refused.error().what();
}

}  // namespace
}  // namespace zx::kube::testing
