/*
 * Exercises the message codec, the throttle's back-off and the life of multiplexed streams, with
 * no network. Multiplexer tests build a Rig, whose dialer hands out in-memory cluster sockets; a
 * test sends client requests through the Rig, pushes cluster frames into the newest socket and
 * reads what the recording client received. Handling a request is waited for, so dials can be
 * checked straight afterwards. Frames pushed later are relayed by stream tasks on the I/O thread,
 * so their effects are polled for.
 */
#include "pkg/multiplexer/multiplexer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <deque>
#include <thread>

#include "pkg/multiplexer/message.h"
#include "pkg/multiplexer/throttle.h"

namespace zephranox::multiplexer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Compares exact bytes, so member order counts too. An empty data and a false binary are left out,
// while an empty query, an empty userId and a missing token (written as null) stay. A newline ends
// each frame.
TEST(MessageTest, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    const char* name;
    Message m;
    std::string want;
  };
  Message data{"c", "/api/v1/pods", "watch=1", "u", "{\"a\":1}", false, "DATA", std::nullopt};
  Message binary = data;
  // Data already holds base64 text here; encoding copies it unchanged and the flag adds
  // "binary":true.
  binary.Data = "AAE=";
  binary.Binary = true;
  Message complete{"c", "/p", "q", "u", "", false, "COMPLETE", std::nullopt};
  Message token{"c", "/p", "", "", "", false, "REQUEST", std::string("t")};
  // In the status case the payload is itself JSON carried as a string, so its quotes are escaped
  // twice: x "y" becomes x \\\"y\\\" on the wire.
  const Case cases[] = {
      {"text data", data,
       R"({"clusterId":"c","path":"/api/v1/pods","query":"watch=1","userId":"u","data":"{\"a\":1}","type":"DATA","token":null})"
       "\n"},
      {"binary data", binary,
       R"({"clusterId":"c","path":"/api/v1/pods","query":"watch=1","userId":"u","data":"AAE=","binary":true,"type":"DATA","token":null})"
       "\n"},
      {"no data", complete,
       R"({"clusterId":"c","path":"/p","query":"q","userId":"u","type":"COMPLETE","token":null})"
       "\n"},
      {"token", token,
       R"({"clusterId":"c","path":"/p","query":"","userId":"","type":"REQUEST","token":"t"})"
       "\n"},
      {"status", StatusMessage("c", "/p", "error", "x \"y\""),
       R"({"clusterId":"c","path":"/p","query":"","userId":"","data":"{\"state\":\"error\",\"error\":\"x \\\"y\\\"\"}","type":"STATUS","token":null})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeMessage(c.m), c.want) << c.name;
  EXPECT_EQ(EncodeErrorObject("c", "boom"), "{\"clusterId\":\"c\",\"error\":\"boom\"}\n");
}

TEST(MessageTest, DecodesClientFramesAndRefusesOthers) {
  // The key is spelled "ClusterId" but must still fill ClusterID, so names match without regard to
  // case. The unknown member x is skipped, and a null token decodes to no token.
  auto m = DecodeMessage(
      R"({"ClusterId":"c","path":"/p","query":"q","userId":"u","data":"d","type":"REQUEST","token":null,"x":1})");
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->ClusterID, "c");
  EXPECT_EQ(m->Data, "d");
  EXPECT_FALSE(m->Token.has_value());
  // Three kinds of refusal: text that is not JSON, JSON that is not an object, and a known member
  // of the wrong type.
  for (const char* bad : {"nope", "[1]", "\"s\"", R"({"path":5})"})
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
}

TEST(MessageTest, Base64UrlHasNoPaddingAndUrlAlphabet) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which are '-', '_' and '8' in the
  // URL alphabet. Plain base64 would give "+/8=".
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Url("ab"), "YWI");
}

TEST(ThrottleTest, FollowsTheBackOffSequence) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The clock is a lambda holding now by reference, so adding to now moves the throttle's time
  // without sleeping.
  ConnectionThrottle t([&] { return now; });
  const std::string k = "c:/p:u";
  // Five attempts at the same instant are all let through, and so is the sixth; the first wait
  // begins once the sixth is recorded.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(t.shouldAllowConnection(k)) << i;
    t.recordConnectionAttempt(k);
  }
  ASSERT_TRUE(t.shouldAllowConnection(k));
  t.recordConnectionAttempt(k);  // 6th: 2 s
  EXPECT_FALSE(t.shouldAllowConnection(k));
  now += 2s;
  EXPECT_TRUE(t.shouldAllowConnection(k));
  t.recordConnectionAttempt(k);  // 7th: 4 s
  now += 3s;
  EXPECT_FALSE(t.shouldAllowConnection(k));
  now += 1s;
  for (int i = 8; i <= 10; ++i) {
    ASSERT_TRUE(t.shouldAllowConnection(k)) << i;
    t.recordConnectionAttempt(k);
    // Steps past exactly the wait each attempt causes: 6 s after the 8th, 8 s after the 9th, 10 s
    // after the 10th. The last step is not enough, because the long refusal has begun.
    now += std::chrono::seconds(2 * (i - 5));
  }
  // From the 10th on: refused until more than 300 s after the last attempt.
  EXPECT_FALSE(t.shouldAllowConnection(k));
  // The loop already moved 10 s past the 10th attempt, so this makes exactly 300 s, which is still
  // refused; one more second passes the limit.
  now += 290s;
  EXPECT_FALSE(t.shouldAllowConnection(k));
  now += 1s;
  EXPECT_TRUE(t.shouldAllowConnection(k));
  t.recordConnectionAttempt(k);
  // Clearing must open the key at once: the clock has not moved since the attempt just recorded.
  t.clearConnectionThrottle(k);
  EXPECT_TRUE(t.shouldAllowConnection(k));
}

// A cluster socket whose frames the test pushes, and whose ping can be made to fail.
class FakeUpstream : public zx::kube::WebSocket {
 public:
  // Push does not wait for room, so a test should leave no more than 64 frames unread.
  explicit FakeUpstream(asio::any_io_executor ex) : frames_(ex, 64) {}
  const std::string& subprotocol() const override { return proto_; }
  // Yields pushed frames in order. A closed channel ends the read with kCancelled, while the
  // marker text "<close>" plays a normal close by the cluster, reported as kClosed.
  zx::Task<zx::Result<zx::kube::WebSocketMessage>> Read() override {
    auto [ec, m] = co_await frames_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return zx::Error("cancelled").WithCode(zx::ErrorCode::kCancelled);
    if (m.data == "<close>") {
      // Set before the error is returned, so a reader that sees kClosed already finds 1000 in
      // close_code().
      code_ = 1000;
      co_return zx::Error("websocket closed with code 1000").WithCode(zx::ErrorCode::kClosed);
    }
    co_return m;
  }
  zx::Task<zx::Status> Write(std::string data, bool) override {
    std::lock_guard lk(mu_);
    written_.push_back(std::move(data));
    co_return zx::Ok();
  }
  zx::Task<zx::Status> Close(std::uint16_t, std::string) override { co_return zx::Ok(); }
  zx::Task<zx::Status> Ping() override {
    if (fail_ping_) co_return zx::Error("broken pipe");
    co_return zx::Ok();
  }
  // Closing the channel wakes a pending Read with an error; Close() above does not, so a blocked
  // reader ends through this call.
  void Cancel() override { frames_.close(); }
  std::uint16_t close_code() const override { return code_; }

  void Push(std::string text, bool binary = false) {
    frames_.try_send(boost::system::error_code{},
                     zx::kube::WebSocketMessage{std::move(text), binary});
  }
  std::atomic<bool> fail_ping_{false};

 private:
  std::string proto_;
  // The concurrent kind is needed because tests push from their own thread while Read runs on the
  // I/O thread.
  asio::experimental::concurrent_channel<void(boost::system::error_code,
                                              zx::kube::WebSocketMessage)>
      frames_;
  std::atomic<std::uint16_t> code_{0};
  std::mutex mu_;
  std::vector<std::string> written_;
};

class FakeDialer : public ClusterDialer {
 public:
  zx::Result<zx::kube::RestConfig> Config(const std::string& clusterId,
                                          const std::string&) override {
    // Just "c" and "d" exist, whatever the user id; two clusters are enough to show that the cap
    // is counted per cluster.
    if (clusterId != "c" && clusterId != "d")
      return zx::Error("getting cluster config: getting context: key not found");
    return zx::kube::RestConfig{};
  }
  zx::Task<zx::Result<std::shared_ptr<zx::kube::WebSocket>>> Dial(zx::kube::RestConfig,
                                                                  DialTarget) override {
    // Tested before the socket is recorded, so a refused dial leaves Dials() and Last() as they
    // were.
    if (fail_dial_) co_return zx::Error("dialing WebSocket: refused");
    auto ws = std::make_shared<FakeUpstream>(co_await asio::this_coro::executor);
    std::lock_guard lk(mu_);
    dialed_.push_back(ws);
    co_return std::shared_ptr<zx::kube::WebSocket>(ws);
  }
  std::shared_ptr<FakeUpstream> Last() {
    std::lock_guard lk(mu_);
    return dialed_.empty() ? nullptr : dialed_.back();
  }
  std::size_t Dials() {
    std::lock_guard lk(mu_);
    return dialed_.size();
  }
  std::atomic<bool> fail_dial_{false};

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeUpstream>> dialed_;
};

class RecordingClient : public WSConnLock {
 public:
  zx::Status WriteText(std::string text) override {
    std::lock_guard lk(mu_);
    frames_.push_back(std::move(text));
    return zx::Ok();
  }
  // Returns a copy, so a test can walk the frames while stream tasks append more.
  std::vector<std::string> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  // Waits (polling, 10 s at most) until some frame contains `part`.
  bool WaitFor(const std::string& part, std::size_t times = 1) {
    for (int i = 0; i < 1000; ++i) {
      std::size_t n = 0;
      for (const auto& f : Frames())
        if (f.find(part) != std::string::npos) ++n;
      // Counts frames over the client's whole history, not since the previous wait. To await a
      // second occurrence, pass times = 2.
      if (n >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

Message Request(const std::string& cluster, const std::string& path) {
  return Message{cluster, path, "watch=true", "u", "", false, kTypeRequest, std::nullopt};
}

// Member order matters: dialer must exist before mux is built from it, and io, declared first, is
// destroyed last. The destructor stops the streams while all three are still alive.
struct Rig {
  zx::kube::IoThread io{1};
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::shared_ptr<Multiplexer> mux;
  explicit Rig(Options o = {}) : mux(std::make_shared<Multiplexer>(dialer, o)) {}
  ~Rig() { mux->Stop(); }
  // Takes its arguments by value so that the coroutine frame owns them while HandleMessage is
  // suspended.
  static zx::Task<bool> Handle(std::shared_ptr<Multiplexer> mux, std::shared_ptr<Session> s,
                               Message m) {
    co_await mux->HandleMessage(std::move(s), std::move(m));
    co_return true;
  }
  void Send(const std::shared_ptr<Session>& s, Message m) { io.Run(Handle(mux, s, std::move(m))); }
};

TEST(MultiplexerTest, CompleteComesOnlyBeforeANewResourceVersion) {
  Rig rig;
  auto client = std::make_shared<RecordingClient>();
  auto s = rig.mux->OpenSession(client);
  rig.Send(s, Request("c", "/api/v1/pods"));
  auto up = rig.dialer->Last();
  ASSERT_TRUE(up);
  up->Push(R"({"type":"ADDED","object":{"metadata":{"resourceVersion":"5"}}})");
  up->Push(R"({"type":"MODIFIED","object":{"metadata":{"resourceVersion":"5"}}})");
  up->Push(R"({"kind":"x"})");
  up->Push(R"({"b":1})", true);
  up->Push(R"({"metadata":{"resourceVersion":"6"}})");
  // The fifth DATA is the last frame expected, so once it is there the whole sequence can be
  // compared.
  ASSERT_TRUE(client->WaitFor("\"type\":\"DATA\"", 5));
  std::vector<std::string> types;
  for (const auto& f : client->Frames()) {
    auto v = boost::json::parse(f);
    types.emplace_back(v.at("type").as_string());
    EXPECT_TRUE(v.at("token").is_null());
    EXPECT_EQ(f.back(), '\n');
  }
  // STATUS comes from opening. Version 5 brings COMPLETE before its DATA; the repeated 5, the
  // frame without a version and the binary frame bring DATA alone; version 6 brings COMPLETE
  // again.
  EXPECT_EQ(types, (std::vector<std::string>{"STATUS", "COMPLETE", "DATA", "DATA", "DATA", "DATA",
                                             "COMPLETE", "DATA"}));
  // Index 5 is the binary frame, the fourth DATA after STATUS and COMPLETE.
  EXPECT_NE(client->Frames()[5].find(R"("data":"eyJiIjoxfQ==","binary":true)"), std::string::npos);
}

TEST(MultiplexerTest, AnEndedStreamIsAnnouncedAndMayBeRequestedAgain) {
  Rig rig;
  auto client = std::make_shared<RecordingClient>();
  auto s = rig.mux->OpenSession(client);
  rig.Send(s, Request("c", "/p"));
  rig.Send(s, Request("c", "/p"));  // a repeat: ignored
  EXPECT_EQ(rig.dialer->Dials(), 1u);
  rig.dialer->Last()->Push("<close>");
  ASSERT_TRUE(client->WaitFor(R"({\"state\":\"closed\",\"error\":\"\"})"));
  rig.Send(s, Request("c", "/p"));
  EXPECT_EQ(rig.dialer->Dials(), 2u);
  // A text frame that does not parse ends the stream with an error, and that too must free the
  // request for a third dial.
  rig.dialer->Last()->Push("not json");
  ASSERT_TRUE(client->WaitFor("error unmarshaling message"));
  rig.Send(s, Request("c", "/p"));
  EXPECT_EQ(rig.dialer->Dials(), 3u);
  // A client's own CLOSE sends nothing, and the stream may be opened again.
  const auto before = client->Frames().size();
  // The query is empty here although the stream was opened with "watch=true": a CLOSE finds its
  // stream without regard to the query.
  rig.Send(s, Message{"c", "/p", "", "u", "", false, kTypeClose, std::nullopt});
  EXPECT_EQ(rig.mux->ConnectionCount(), 0u);
  // The absence of a frame cannot be polled for, so a late one is given time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->Frames().size(), before);
  rig.Send(s, Request("c", "/p"));
  EXPECT_EQ(rig.dialer->Dials(), 4u);
}

TEST(MultiplexerTest, FailuresToOpenReachTheClientAndAreNotFiltered) {
  Rig rig;
  auto client = std::make_shared<RecordingClient>();
  auto s = rig.mux->OpenSession(client);
  rig.Send(s, Request("", "/p"));
  ASSERT_EQ(client->Frames().size(), 1u);
  EXPECT_EQ(client->Frames()[0],
            "{\"clusterId\":\"\",\"error\":\"getting cluster config: getting context: key not "
            "found\"}\n");
  rig.dialer->fail_dial_ = true;
  rig.Send(s, Request("c", "/p"));
  rig.Send(s, Request("c", "/p"));  // retried, not filtered
  auto frames = client->Frames();
  // One frame for the unknown cluster, then two for each of the two failed dials: a STATUS "error"
  // followed by the plain error object. A filtered repeat would leave three.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_NE(frames[1].find(R"(\"state\":\"error\",\"error\":\"dialing WebSocket: refused)"),
            std::string::npos);
  EXPECT_EQ(frames[2], "{\"clusterId\":\"c\",\"error\":\"dialing WebSocket: refused\"}\n");
}

TEST(MultiplexerTest, StreamsBelongToTheirSocket) {
  Rig rig;
  auto a = std::make_shared<RecordingClient>();
  auto b = std::make_shared<RecordingClient>();
  auto sa = rig.mux->OpenSession(a);
  auto sb = rig.mux->OpenSession(b);
  rig.Send(sa, Request("c", "/p"));
  auto upA = rig.dialer->Last();
  rig.Send(sb, Request("c", "/p"));
  auto upB = rig.dialer->Last();
  ASSERT_NE(upA, upB);
  // b's CLOSE does not end a's stream.
  rig.Send(sb, Message{"c", "/p", "", "u", "", false, kTypeClose, std::nullopt});
  upA->Push(R"({"n":"for-a"})");
  ASSERT_TRUE(a->WaitFor("for-a"));
  for (const auto& f : b->Frames()) EXPECT_EQ(f.find("for-a"), std::string::npos);
  rig.mux->cleanupClientConnections(*sa);
  // Zero shows both ends: b's stream went with its own CLOSE, a's with the clean-up of its socket.
  EXPECT_EQ(rig.mux->ConnectionCount(), 0u);
}

TEST(MultiplexerTest, CapsStreamsPerClusterAcrossSockets) {
  Rig rig;
  auto client = std::make_shared<RecordingClient>();
  auto s1 = rig.mux->OpenSession(client);
  auto s2 = rig.mux->OpenSession(client);
  // Paths differ so that neither the repeat filter nor the throttle interferes. The 51st request
  // finds 50 streams, which is not more than 50, and is accepted; the next finds 51 and is
  // refused.
  for (int i = 0; i < 51; ++i) rig.Send(i % 2 ? s1 : s2, Request("c", "/p/" + std::to_string(i)));
  EXPECT_EQ(rig.mux->ConnectionCount(), 51u);
  rig.Send(s1, Request("c", "/p/extra"));
  EXPECT_TRUE(client->WaitFor("too many connections for cluster c"));
  rig.Send(s1, Request("d", "/p/extra"));  // another cluster is not counted
  EXPECT_EQ(rig.mux->ConnectionCount(), 52u);
}

TEST(MultiplexerTest, HeartbeatFailureReconnectsOnce) {
  Options o;
  o.heartbeatInterval = 20ms;
  Rig rig(o);
  auto client = std::make_shared<RecordingClient>();
  auto s = rig.mux->OpenSession(client);
  rig.Send(s, Request("c", "/p"));
  auto first = rig.dialer->Last();
  first->Push(R"({"metadata":{"resourceVersion":"1"}})");
  ASSERT_TRUE(client->WaitFor("COMPLETE"));
  // The flag belongs to the first socket alone, so pings on its replacement succeed and
  // reconnecting stops there.
  first->fail_ping_ = true;
  ASSERT_TRUE(client->WaitFor("heartbeat failed: broken pipe"));
  // The first "connected" came from the original opening, so the second one proves the reconnect.
  ASSERT_TRUE(client->WaitFor(R"(\"state\":\"connected\")", 2));
  auto second = rig.dialer->Last();
  ASSERT_NE(first, second);
  // The new socket starts with no resource version: COMPLETE again, before its DATA.
  second->Push(R"({"metadata":{"resourceVersion":"1"}})");
  ASSERT_TRUE(client->WaitFor("COMPLETE", 2));
  // Spans about five heartbeats, long enough for a needless further reconnect to appear as a third
  // dial.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.dialer->Dials(), 2u);
  EXPECT_EQ(rig.mux->ConnectionCount(), 1u);
  // A failed reconnect ends the stream with STATUS "error".
  rig.dialer->fail_dial_ = true;
  // Set after fail_dial_, so the reconnect this triggers cannot find a working dialer.
  second->fail_ping_ = true;
  ASSERT_TRUE(client->WaitFor("dialing WebSocket: refused"));
  // The table entry may still be there when the client sees the STATUS, so its removal is polled
  // for, 5 s at most.
  for (int i = 0; i < 500 && rig.mux->ConnectionCount() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.mux->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace zephranox::multiplexer
