/*
 * Runs a server on a loopback port and checks it from the outside, with a small HTTP client,
 * hand-written requests and a Beast WebSocket client. The fixture tests build a Router, hand it to
 * Start, which consumes it, and then talk to the port Start stored. Where timing matters, a
 * handler waits for a promise that the test sets, and that wait goes through RunBlocking so that
 * it does not hold up an I/O thread. The last two tests need no fixture: one checks a busy port,
 * the other RunBlocking itself.
 */
#include "zx/http/server.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "test_client.h"
#include "zx/base/blocking.h"
#include "zx/http/binding.h"
#include "zx/http/middleware.h"
#include "zx/http/raw_connection.h"
#include "zx/http/websocket.h"

namespace zx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::Fetch;
using testing::TestClient;

class ServerTest : public ::testing::Test {
 protected:
  // Routes have to be complete before this call, as the router is moved into the server. Port 0
  // asks the system for a free port, whose number ends up in port_, and zero io_threads becomes
  // four. A failed assertion here ends just this helper and not the calling test.
  void Start(Router router, ServerOptions options = {}) {
    options.port = 0;
    if (options.io_threads == 0) options.io_threads = 4;
    auto server = Server::Listen(std::move(options), std::move(router));
    ASSERT_TRUE(server.ok()) << server.error().what();
    server_ = std::move(*server);
    server_->Start();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

Handler Text(std::string text) {
  return [text](Exchange& ex) -> Task<void> {
    ex.Reply(TextReply(200, text));
    co_return;
  };
}

TEST_F(ServerTest, RequestsRoutingAndRecovery) {
  Router r;
  // The callbacks run on I/O threads while the test thread reads the lists, so both sides take
  // this lock.
  std::mutex mu;
  std::vector<RequestLogEntry> log;  // guarded by mu
  std::vector<std::string> failures;
  r.Use(RequestLogger([&](const RequestLogEntry& e) {
    std::lock_guard lock(mu);
    log.push_back(e);
  }));
  r.Use(Recovery([&](std::string_view what, const Request&) {
    std::lock_guard lock(mu);
    failures.emplace_back(what);
  }));
  r.Get("/ping", [](Exchange& ex) -> Task<void> {
    ex.Reply(JsonReply(200, {{"message", "pong"}}));
    co_return;
  });
  r.Get("/boom", [](Exchange&) -> Task<void> {
    throw std::runtime_error("handler failed");
    co_return;
  });
  r.Post("/echo/:name", [](Exchange& ex) -> Task<void> {
    boost::json::object o;
    o["name"] = ex.Param("name");
    o["body"] = ex.request().body;
    o["q"] = ex.request().query.GetOr("q");
    o["header"] = ex.request().headers.GetOr("x-test");
    o["remote"] = ex.request().remote_address;
    ex.Reply(JsonReply(200, o));
    co_return;
  });
  r.Get("/items/", Text("items"));
  Start(std::move(r));

  TestClient c(port_);
  ASSERT_TRUE(c.connected());
  auto ping = c.Send("GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"message":"pong"})");
  EXPECT_EQ(ping.headers["content-type"], "application/json; charset=utf-8");

  auto missing = c.Send("GET", "/nope");
  EXPECT_EQ(missing.status, 404);

  // A failing handler answers 500 with no body, and the same connection goes on serving.
  auto boom = c.Send("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  auto after = c.Send("GET", "/ping");
  EXPECT_EQ(after.status, 200);

  // The path parameter and the query value reach the handler decoded: a%2Fb as "a/b" and x%20y as
  // "x y".
  auto echo = c.Send("POST", "/echo/a%2Fb?q=x%20y", {{"X-Test", "hv"}}, "payload");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body,
            R"({"body":"payload","header":"hv","name":"a/b","q":"x y","remote":"127.0.0.1"})");

  // The route is registered with its trailing slash, so the form without it is redirected and
  // keeps its query.
  auto redirect = c.Send("GET", "/items?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/items/?x=1");

  std::lock_guard lock(mu);
  // The six requests went one after another over one connection, so the log is in sending order:
  // index 2 is /boom and index 4 the echo.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[2].status, 500);
  EXPECT_EQ(log[2].path, "/boom");
  EXPECT_EQ(log[4].client_address, "127.0.0.1");
  EXPECT_EQ(failures, std::vector<std::string>{"handler failed"});
}

TEST_F(ServerTest, BodyLimitAndForms) {
  Router r;
  r.Post("/upload", [](Exchange& ex) -> Task<void> {
    // The handler itself answers 200 or 400, so a 413 below can come just from the size limit.
    Result<Form> form = BindForm(ex.request());
    if (!form) {
      ex.Reply(TextReply(400, form.error().what()));
      co_return;
    }
    const FormFile* f = form->File("file");
    ex.Reply(TextReply(200, std::string(form->values.GetOr("name")) + ":" +
                                (f ? f->filename + "=" + f->content : "none")));
  });
  ServerOptions o;
  // Lies between the two bodies sent below: the multipart form is far smaller, the other one has
  // 2000 bytes.
  o.max_body_bytes = 1024;
  Start(std::move(r), o);

  // The first part has no filename and becomes a form value; the second has one and becomes a
  // file. The last boundary ends in two more dashes, which closes the form.
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nsrc\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"k.yaml\"\r\n\r\n"
      "data\r\n--B--\r\n";
  auto ok =
      Fetch(port_, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=B"}}, body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "src:k.yaml=data");

  // Over the limit: 413, and the connection is closed (the body was not read).
  TestClient c(port_);
  auto big = c.Send("POST", "/upload", {{"Content-Type", "application/x-www-form-urlencoded"}},
                    std::string(2000, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(big.keep_alive);
  EXPECT_TRUE(c.PeerClosed());

  // A chunked body over the limit is refused too.
  TestClient chunked(port_);
  // Chunk sizes are hexadecimal, so 800 means 2048 bytes, twice the limit. There is no
  // Content-Length to judge by, so the excess shows just while the chunks are read.
  chunked.WriteRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n" +
      std::string("800\r\n") + std::string(0x800, 'a') + "\r\n0\r\n\r\n");
  EXPECT_NE(chunked.ReadUntil("\r\n\r\n").find("413"), std::string::npos);
}

TEST_F(ServerTest, StreamedReplyIsFlushedPerWrite) {
  Router r;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  r.Get("/stream", [released](Exchange& ex) -> Task<void> {
    Headers h;
    h.Set("Content-Type", "text/plain");
    if (!co_await ex.StartStream(200, h)) co_return;
    if (!co_await ex.Write("first")) co_return;
    // The client must see "first" while the handler still waits here.
    auto wait = [released] { released.wait(); };
    co_await RunBlocking(std::move(wait));
    co_await ex.Write("second");
    co_await ex.FinishStream();
  });
  r.Get("/after", Text("after"));
  r.Use(Recovery([](std::string_view, const Request&) {}));
  r.Get("/cut", [](Exchange& ex) -> Task<void> {
    if (!co_await ex.StartStream(200, {})) co_return;
    (void)co_await ex.Write("part");
    // The status line and one chunk are already out, so Recovery can no longer answer 500.
    // Breaking off without the final chunk is what tells the client that the reply is incomplete.
    throw std::runtime_error("failed mid-stream");
  });
  Start(std::move(r));

  // A handler that fails mid-stream cuts the reply off: no final chunk, the connection closes.
  TestClient cut(port_);
  cut.WriteRaw("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  // The final chunk must not come, so this read is expected to end with the closed connection and
  // to return just the head and "part".
  std::string cut_reply = cut.ReadUntil("\r\n0\r\n\r\n");
  EXPECT_NE(cut_reply.find("4\r\npart\r\n"), std::string::npos) << cut_reply;
  EXPECT_EQ(cut_reply.find("0\r\n\r\n"), std::string::npos) << cut_reply;

  TestClient c(port_);
  c.WriteRaw("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadUntil("first\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // Each Write becomes one chunk with its length in front: 5 for "first" and 6 for "second". The
  // closing 0 follows from FinishStream.
  EXPECT_NE(head.find("5\r\nfirst\r\n"), std::string::npos) << head;
  release->set_value();
  std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << rest;
  // The connection is kept for the next request.
  EXPECT_EQ(c.Send("GET", "/after").body, "after");
}

TEST_F(ServerTest, GuardRefusesBeforeRouting) {
  Router r;
  r.SetGuard([](const Request& req) -> std::optional<Response> {
    // rfind at position 0 is a prefix test, so the Host passes with whatever port the system gave
    // the server.
    if (req.host().rfind("127.0.0.1", 0) != 0) return JsonReply(403, {{"error", "bad host"}});
    return std::nullopt;
  });
  r.Get("/ping", Text("pong"));
  Start(std::move(r));
  EXPECT_EQ(Fetch(port_, "GET", "/ping").status, 200);
  auto refused = Fetch(port_, "GET", "/ping", {{"Host", "evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"bad host"})");
}

// --- WebSocket -------------------------------------------------------------------------------

struct WsClient {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  websocket::response_type response;
  boost::system::error_code handshake_error;

  // An empty origin or protocol list leaves that header out. The handshake error is stored and not
  // thrown, so a test can examine a refusal, with the server's answer in response.
  WsClient(uint16_t port, std::string origin, std::string protocols) {
    beast::get_lowest_layer(ws).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
      if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    ws.handshake(response, "127.0.0.1", "/ws", handshake_error);
  }

  std::string ReadText() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

TEST_F(ServerTest, WebSocketEchoSubprotocolsAndOrigin) {
  Router r;
  // Carries the close code from the handler to the test thread, which waits for it after closing
  // with 4000.
  auto peer_close = std::make_shared<std::promise<uint16_t>>();
  r.Get("/ws", [peer_close](Exchange& ex) -> Task<void> {
    WebSocketOptions o;
    // A request without an Origin is let in, as clients other than browsers usually send none; one
    // that is present must match exactly.
    o.check_origin = [](const Request& req) {
      auto origin = req.headers.Get("Origin");
      return !origin || *origin == "app://local";
    };
    // Takes the first offer it knows: "other, echo.v1" gives "echo.v1". Without a match the
    // upgrade still goes through, but the response names no protocol.
    o.select_subprotocol =
        [](const std::vector<std::string>& offered) -> std::optional<std::string> {
      for (const auto& p : offered)
        if (p == "echo.v1") return p;
      return std::nullopt;
    };
    auto accepted = co_await AcceptWebSocket(ex, std::move(o));
    if (!accepted) co_return;
    // The sender threads below hold copies of this pointer, so the socket object lives as long as
    // one of them uses it.
    std::shared_ptr<WebSocket> ws = *accepted;
    while (true) {
      auto msg = co_await ws->Read();
      if (!msg) {
        // A close by the peer arrives as a Read error with kClosed. Other errors end the loop too,
        // but leave the promise unset.
        if (msg.error().code() == zx::ErrorCode::kClosed) peer_close->set_value(ws->close_code());
        co_return;
      }
      if (msg->data == "burst") {
        // Several threads send at once; each one's messages must arrive whole and in order.
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
          senders.emplace_back([ws, t] {
            for (int i = 0; i < 50; ++i)
              (void)ws->SendText(std::to_string(t) + ":" + std::to_string(i));
          });
        }
        // Joining first means that all 200 messages were handed over before "burst-done", so the
        // client can take that text as the end mark. The join also blocks this handler's thread,
        // so SendText must not depend on it to return.
        for (auto& s : senders) s.join();
        (void)ws->SendText("burst-done");
      } else if (msg->data == "ping") {
        (void)ws->Ping("p1");
        (void)ws->SendText("after-ping");
      } else if (msg->data == "bye") {
        (void)ws->Close(4001, "done");
        co_await ws->Flush();
      } else {
        (void)ws->Send(std::move(*msg));
      }
    }
  });
  Start(std::move(r));

  {
    WsClient c(port_, "app://local", "other, echo.v1");
    ASSERT_FALSE(c.handshake_error) << c.handshake_error.message();
    EXPECT_EQ(c.response[beast::http::field::sec_websocket_protocol], "echo.v1");
    c.ws.text(true);
    c.ws.write(asio::buffer(std::string("hello")));
    EXPECT_EQ(c.ReadText(), "hello");
    c.ws.binary(true);
    // The explicit length is needed because the text starts with a NUL byte, at which a plain C
    // string would end.
    c.ws.write(asio::buffer(std::string("\x00\x01", 2)));
    beast::flat_buffer b;
    c.ws.read(b);
    EXPECT_TRUE(c.ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(b.data()), std::string("\x00\x01", 2));

    c.ws.text(true);
    c.ws.write(asio::buffer(std::string("burst")));
    // next[t] is the number expected from sender t. Messages of different senders may mix, but
    // each sender must count up without a gap: "2:7" is right just when next[2] is 7.
    std::vector<int> next(4, 0);
    while (true) {
      std::string m = c.ReadText();
      if (m == "burst-done") break;
      int t = m[0] - '0';
      ASSERT_EQ(m, std::to_string(t) + ":" + std::to_string(next[t]));
      ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(4, 50));

    std::string pinged;
    // Beast handles control frames inside a read, so this callback runs while ReadText waits for
    // "after-ping". The server sends the ping first, which is why pinged can be checked right
    // afterwards.
    c.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pinged = std::string(payload);
    });
    c.ws.write(asio::buffer(std::string("ping")));
    EXPECT_EQ(c.ReadText(), "after-ping");
    EXPECT_EQ(pinged, "p1");

    c.ws.close(websocket::close_reason(4000));
    auto status = peer_close->get_future();
    // The handler sets the value on another thread. The limit makes a missing close show up as a
    // failure and not as a hang.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(status.get(), 4000);
  }
  {
    // No Origin is accepted, no sub-protocol offered: none chosen. The server closes with a code.
    WsClient c(port_, "", "");
    ASSERT_FALSE(c.handshake_error) << c.handshake_error.message();
    EXPECT_EQ(c.response.count(beast::http::field::sec_websocket_protocol), 0u);
    c.ws.write(asio::buffer(std::string("bye")));
    beast::flat_buffer b;
    boost::system::error_code ec;
    c.ws.read(b, ec);
    // A close frame ends the read with this error, after which reason() holds the code and text
    // the server sent.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.ws.reason().code, 4001);
    EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "done");
  }
  {
    WsClient c(port_, "https://evil.example", "echo.v1");
    EXPECT_TRUE(c.handshake_error);
    // The offered protocol would be accepted, so the refusal comes from check_origin alone.
    EXPECT_EQ(c.response.result_int(), 403);
  }
  // A plain GET to the WebSocket route is no upgrade.
  EXPECT_EQ(Fetch(port_, "GET", "/ws").status, 400);

  // A key that is not the base64 of 16 bytes is refused before the upgrade.
  struct KeyCase {
    const char* name;
    const char* key;
    bool upgraded;
  };
  // Sixteen bytes are 128 bits, while the 22 characters before the padding carry 132. The last row
  // sets one of the four spare bits ("R" in place of "Q"), so it is refused although it too has
  // room for sixteen bytes.
  for (const KeyCase& k : std::vector<KeyCase>{
           {"sixteen bytes", "dGhlIHNhbXBsZSBub25jZQ==", true},
           {"empty", "", false},
           {"not base64", "not a key at all!!!!!!==", false},
           {"fifteen bytes", "dGhlIHNhbXBsZSBub25j", false},
           {"seventeen bytes", "dGhlIHNhbXBsZSBub25jZXg=", false},
           {"bits past the sixteenth byte", "dGhlIHNhbXBsZSBub25jZR==", false},
       }) {
    SCOPED_TRACE(k.name);
    TestClient raw(port_);
    // Written by hand because a WebSocket client makes a valid key by itself and could not send
    // the broken ones.
    raw.WriteRaw(std::string("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                             "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: ") +
                 k.key + "\r\n\r\n");
    const std::string head = raw.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind(k.upgraded ? "HTTP/1.1 101" : "HTTP/1.1 400", 0), 0u) << head;
  }
}

// A chunked body whose framing is broken is answered 400 before the connection closes.
TEST_F(ServerTest, BrokenChunkedBodyIsABadRequest) {
  Router r;
  r.Post("/in", [](Exchange& ex) -> Task<void> {
    ex.Reply(TextReply(200, ex.request().body));
    co_return;
  });
  Start(std::move(r));
  // The rows break the framing in three ways: a size that is not hexadecimal, three bytes after an
  // announced size of 2, and a negative size.
  for (const char* chunks :
       {"zz\r\nab\r\n0\r\n\r\n", "2\r\nabc\r\n0\r\n\r\n", "-1\r\nab\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(chunks);
    TestClient c(port_);
    c.WriteRaw(std::string("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
               chunks);
    EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    // Once the framing is broken, nobody can tell where the next request would start, so the
    // connection cannot be used again.
    EXPECT_TRUE(c.PeerClosed());
  }
  // The same request with correct chunks gets through, so the refusals above are due to the
  // framing alone.
  TestClient good(port_);
  good.WriteRaw(
      "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nab\r\n0\r\n\r\n");
  EXPECT_EQ(good.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

// --- Take-over and relay ---------------------------------------------------------------------

TEST_F(ServerTest, TakeOverAndRelay) {
  Router r;
  // The first client parks its connection; the second is relayed to it.
  auto parked = std::make_shared<std::unique_ptr<RawConnection>>();
  // The two connections may be served on different I/O threads, so parked is touched just under
  // this lock.
  auto mu = std::make_shared<std::mutex>();
  r.Get("/pair", [parked, mu](Exchange& ex) -> Task<void> {
    // After the take-over the handler speaks on the connection itself, so it has to write the 101
    // head by hand.
    auto raw = co_await ex.TakeOver();
    if (!raw) co_return;
    std::unique_ptr<RawConnection> conn = std::move(*raw);
    (void)co_await conn->WriteAll(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: pair\r\n"
        "Connection: Upgrade\r\n\r\n");
    // Declared outside the block so that the connection stays owned here while the lock ends
    // before the relay starts. A std::mutex held across co_await would block the other threads and
    // might be unlocked on a different one.
    std::unique_ptr<RawConnection> first;
    {
      std::lock_guard lock(*mu);
      if (!*parked) {
        *parked = std::move(conn);
        // The handler ends here, but the connection stays open because parked now owns it.
        co_return;
      }
      first = std::move(*parked);
    }
    // Relay works on references, so first and conn must both stay alive in this frame until it
    // returns.
    co_await Relay(*first, *conn);
  });
  Start(std::move(r));

  const std::string upgrade =
      "GET /pair HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: pair\r\n\r\n";
  TestClient a(port_);
  a.WriteRaw(upgrade);
  EXPECT_NE(a.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
  TestClient b(port_);
  // Bytes sent right behind the request reach the relay too.
  b.WriteRaw(upgrade + "early");
  EXPECT_NE(b.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
  EXPECT_NE(a.ReadUntil("early").find("early"), std::string::npos);
  a.WriteRaw("from-a");
  EXPECT_NE(b.ReadUntil("from-a").find("from-a"), std::string::npos);
}

// --- Shutdown and binding ----------------------------------------------------------------------

TEST_F(ServerTest, GracefulShutdownLetsInFlightRequestsFinish) {
  Router r;
  // entered tells the test that the handler is running, release lets it finish; between the two
  // the request is certain to be in flight.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  r.Get("/slow", [entered, released](Exchange& ex) -> Task<void> {
    entered->set_value();
    auto wait = [released] { released.wait(); };
    co_await RunBlocking(std::move(wait));
    ex.Reply(TextReply(200, "done"));
  });
  r.Get("/fast", Text("fast"));
  Start(std::move(r));

  TestClient idle(port_);  // an idle keep-alive connection is closed at once
  ASSERT_EQ(idle.Send("GET", "/fast").status, 200);

  std::future<testing::ClientResponse> slow =
      std::async(std::launch::async, [port = port_] { return Fetch(port, "GET", "/slow"); });
  entered->get_future().wait();
  // Shutdown blocks while it waits for requests, so it runs on a thread of its own and the test
  // can watch the server in the meantime.
  std::future<Status> stopped =
      std::async(std::launch::async, [&] { return server_->Shutdown(std::chrono::seconds(20)); });

  EXPECT_TRUE(idle.PeerClosed());
  // No new connections once shutdown has begun.
  for (int i = 0; i < 100 && TestClient(port_).connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives the listener 100 tries, 10 ms apart, to close; this checks the outcome.
  EXPECT_FALSE(TestClient(port_).connected());
  // A wait of zero just asks for the state: timeout means that Shutdown is still waiting for
  // /slow.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release->set_value();
  testing::ClientResponse res = slow.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  // The connection is not offered for another request, as the server is going down.
  EXPECT_FALSE(res.keep_alive);
  Status s = stopped.get();
  EXPECT_TRUE(s.ok()) << s.error().what();
}

TEST_F(ServerTest, ShutdownDeadlineClosesWhatIsLeft) {
  Router r;
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  r.Get("/stuck", [entered, released](Exchange& ex) -> Task<void> {
    entered->set_value();
    auto wait = [released] { released.wait(); };
    co_await RunBlocking(std::move(wait));
    ex.Reply(TextReply(200, "late"));
  });
  Start(std::move(r));
  std::future<testing::ClientResponse> stuck =
      std::async(std::launch::async, [port = port_] { return Fetch(port, "GET", "/stuck"); });
  entered->get_future().wait();
  // The handler has not been released, so the 50 ms are bound to run out.
  Status s = server_->Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), zx::ErrorCode::kDeadlineExceeded);
  testing::ClientResponse res = stuck.get();
  EXPECT_EQ(res.status, 0);  // the connection was closed without an answer
  // The blocking job still waits although its connection is gone, so it has to be released before
  // the server is torn down.
  release->set_value();
  server_.reset();
}

// Each connection is served on one I/O thread, whichever request it is, and the connections
// are spread over all of them: nothing a request does hands work to another thread.
TEST_F(ServerTest, EachConnectionStaysOnOneThreadAndConnectionsSpreadOverThem) {
  std::mutex mu;
  std::map<std::thread::id, int> threads;  // guarded by mu
  Router r;
  r.Get("/thread", [&](Exchange& ex) -> Task<void> {
    int index;
    {
      std::lock_guard lock(mu);
      // Numbers the threads 0, 1, 2 in order of first use: emplace keeps the entry of a known
      // thread and otherwise adds one with the size from before the insertion.
      index = threads.emplace(std::this_thread::get_id(), static_cast<int>(threads.size()))
                  .first->second;
    }
    ex.Reply(TextReply(200, std::to_string(index)));
    co_return;
  });
  ServerOptions options;
  options.io_threads = 4;
  Start(std::move(r), options);

  std::vector<std::unique_ptr<TestClient>> clients;
  // All eight connections exist before the first request and stay open, so the server has to place
  // them side by side.
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<TestClient>(port_));
  std::vector<std::set<std::string>> seen(clients.size());
  for (int round = 0; round < 10; ++round)
    for (size_t i = 0; i < clients.size(); ++i) {
      testing::ClientResponse res = clients[i]->Send("GET", "/thread");
      ASSERT_EQ(res.status, 200) << res.error;
      seen[i].insert(res.body);
    }
  std::set<std::string> all;
  for (const auto& s : seen) {
    // One number over ten rounds means that the connection never changed its thread. Four numbers
    // over all clients mean that no I/O thread was left without a connection.
    EXPECT_EQ(s.size(), 1u);
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(server_->io_threads(), 4u);
}

TEST(ServerListenTest, BusyPortIsAnError) {
  auto first = Server::Listen(ServerOptions{}, Router());
  ASSERT_TRUE(first.ok()) << first.error().what();
  ServerOptions again;
  // first lives until the end of the test and holds its port, so the second bind has to fail.
  again.port = (*first)->port();
  auto second = Server::Listen(again, Router());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), zx::ErrorCode::kAddressInUse);
  EXPECT_EQ(second.error().what(), "listen tcp 127.0.0.1:" + std::to_string(again.port) +
                                       ": bind: address already in use");
}

TEST(BlockingTest, RunsOffTheIoThreadAndPassesResultsAndExceptions) {
  asio::io_context ioc;
  // ioc.run() is called on this very thread, which makes it the I/O thread that the job must not
  // run on.
  std::thread::id io_thread = std::this_thread::get_id();
  std::thread::id worker;
  int value = 0;
  std::string failure;
  BlockingPool own(2);
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto first = [&] {
          worker = std::this_thread::get_id();
          return 41;
        };
        // The first job gives 41 on the default pool and the second adds 1 from the pool passed
        // in, which makes the 42 checked below.
        value = co_await RunBlocking(std::move(first));
        value += co_await RunBlocking(own, [] { return 1; });
        try {
          // Thrown in the job, the exception has to come out of the co_await here, where the
          // coroutine can catch it.
          co_await RunBlocking([]() -> int { throw std::runtime_error("bad job"); });
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      asio::detached);
  // Returns once the coroutine is done, so the variables it captured by reference can be read
  // below without a lock.
  ioc.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, io_thread);
  EXPECT_EQ(failure, "bad job");
}

}  // namespace
}  // namespace zx::http
