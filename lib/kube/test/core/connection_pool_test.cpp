// The transport's pool of keep-alive connections against a server that closes them: what is
// sent again on a new connection, what is not, and idle connections that are dropped before
// they are used.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zx/kube/transport.h"
#include "zx/testing/scripted_upstream.h"

namespace zx::kube {
namespace {

using zx::testing::AfterAnswer;
using zx::testing::ScriptedUpstream;

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
    "{\"a\":\"bcd\"}";

class ConnectionPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Transport> MakeTransport(const ScriptedUpstream& upstream,
                                           std::chrono::milliseconds idle_timeout = {}) {
    RestConfig config;
    config.host = upstream.url();
    config.qps = 0;
    config.timeout = std::chrono::seconds(10);
    if (idle_timeout.count() > 0) config.idle_conn_timeout = idle_timeout;
    auto t = Transport::Create(io_.executor(), std::move(config));
    EXPECT_TRUE(t.ok()) << t.error().what();
    return t.ok() ? *t : nullptr;
  }
  // The request whole (Send), or its head and then its body read from the stream (Open).
  Result<std::string> Exchange(Transport& t, Request r, bool streamed) {
    if (!streamed) {
      auto got = io_.Run(t.Send(std::move(r)));
      if (!got) return got.error();
      return got->body;
    }
    return io_.Run([](Transport& t, Request r) -> asio::awaitable<Result<std::string>> {
      auto stream = co_await t.Open(std::move(r));
      if (!stream) co_return stream.error();
      co_return co_await (*stream)->ReadAll();
    }(t, std::move(r)));
  }

  zx::kube::IoThread io_{1};
};

Request Make(http::verb method, std::string body = {}) {
  Request r;
  r.method = method;
  r.target = "/api/v1/namespaces/default/configmaps/c";
  if (!body.empty()) {
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
  }
  return r;
}

// The server takes a second request on a kept connection and closes it (or cuts the answer):
// the second request goes out once more, on a new connection, exactly when no byte of the
// answer came and a repeat is safe.
TEST_F(ConnectionPoolTest, RequestsOnAConnectionClosedUnderThem) {
  struct Row {
    const char* name;
    http::verb method;
    const char* body;
    AfterAnswer after;
    bool sent_again;
  };
  const Row rows[] = {
      {"GET is sent again", http::verb::get, "", AfterAnswer::kCloseOnNextRequest, true},
      {"PUT with its body is sent again", http::verb::put, R"({"data":{"k":"v"}})",
       AfterAnswer::kCloseOnNextRequest, true},
      {"DELETE is sent again", http::verb::delete_, "", AfterAnswer::kCloseOnNextRequest, true},
      {"POST whose bytes went out is not", http::verb::post, R"({"kind":"ConfigMap"})",
       AfterAnswer::kCloseOnNextRequest, false},
      {"PATCH whose bytes went out is not", http::verb::patch, R"({"data":{}})",
       AfterAnswer::kCloseOnNextRequest, false},
      {"GET after part of the answer is not", http::verb::get, "", AfterAnswer::kCutNextAnswer,
       false},
  };
  for (bool streamed : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (streamed ? " (streamed)" : " (whole)"));
      ScriptedUpstream upstream(kAnswer, row.after);
      auto t = MakeTransport(upstream);
      auto exchange = [&](Request r) { return Exchange(*t, std::move(r), streamed); };

      ASSERT_TRUE(exchange(Make(row.method, row.body)).ok());  // the connection is kept
      auto second = exchange(Make(row.method, row.body));
      const auto got = upstream.requests();
      if (row.sent_again) {
        ASSERT_TRUE(second.ok()) << second.error().what();
        EXPECT_EQ(*second, "{\"a\":\"bcd\"}");
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].connection, 2);  // on a new connection
        EXPECT_EQ(got[2].body, row.body);
      } else {
        EXPECT_FALSE(second.ok());
        EXPECT_EQ(got.size(), 2u);  // never twice
      }
      t->Shutdown();
    }
  }
}

// A request that fails on a connection made for it is a failure of the server, never retried.
TEST_F(ConnectionPoolTest, AFailureOnANewConnectionIsNotRetried) {
  ScriptedUpstream upstream(kAnswer, AfterAnswer::kCloseOnNextRequest);
  auto t = MakeTransport(upstream);
  // Two at once: each needs a connection of its own and gets an answer; the two are kept.
  auto ok = [](Transport& t) -> asio::awaitable<bool> {
    co_return (co_await t.Send(Make(http::verb::get))).ok();
  };
  auto a = asio::co_spawn(io_.context(), ok(*t), asio::use_future);
  auto b = asio::co_spawn(io_.context(), ok(*t), asio::use_future);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  ASSERT_EQ(upstream.accepted(), 2u);
  // The next one finds a kept connection that the server closes under it, and its repeat goes
  // to a new connection, not to the other kept one.
  ASSERT_TRUE(Exchange(*t, Make(http::verb::get), false).ok());
  EXPECT_EQ(upstream.requests().size(), 4u);
  EXPECT_EQ(upstream.requests().back().connection, 3);
  t->Shutdown();
}

// Connections the server closed while they sat in the pool are noticed before use, so that
// even a request that may not be sent twice gets through; every request arrives once.
TEST_F(ConnectionPoolTest, ConnectionsClosedWhileIdleAreNotUsed) {
  ScriptedUpstream upstream(kAnswer, AfterAnswer::kClose);
  auto t = MakeTransport(upstream);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto r = Exchange(*t, Make(http::verb::post, R"({"kind":"ConfigMap"})"), i % 2 == 0);
    ASSERT_TRUE(r.ok()) << r.error().what();
    // The server's FIN is on its way before the next request is made.
    ASSERT_TRUE(
        upstream.Await([i](ScriptedUpstream& u) { return u.closed_by_server() >= size_t(i); }));
  }
  EXPECT_EQ(upstream.requests().size(), 4u);
  EXPECT_EQ(upstream.accepted(), 4u);
  t->Shutdown();
}

// The pool's own idle limit: a connection unused for longer is closed instead of reused.
TEST_F(ConnectionPoolTest, ConnectionsIdleBeyondTheLimitAreClosed) {
  ScriptedUpstream upstream(kAnswer, AfterAnswer::kKeepOpen);
  constexpr auto kIdle = std::chrono::milliseconds(100);
  auto t = MakeTransport(upstream, kIdle);
  ASSERT_TRUE(Exchange(*t, Make(http::verb::get), false).ok());
  ASSERT_TRUE(Exchange(*t, Make(http::verb::get), false).ok());
  EXPECT_EQ(upstream.accepted(), 1u);  // reused within the limit
  // The idle gap past the limit is what is under test here.
  std::this_thread::sleep_for(kIdle + std::chrono::milliseconds(50));
  ASSERT_TRUE(Exchange(*t, Make(http::verb::get), true).ok());
  EXPECT_EQ(upstream.accepted(), 2u);
  EXPECT_TRUE(upstream.Await([](ScriptedUpstream& u) { return u.closed_by_client() >= 1; }))
      << "the expired connection was left open";
  EXPECT_EQ(upstream.requests().size(), 3u);
  t->Shutdown();
}

// Interim heads (100 Continue, 103 Early Hints) before the answer are read past, whole and
// streamed alike; the answer after them is the one given, and the connection stays usable.
TEST_F(ConnectionPoolTest, InterimHeadsAreReadPast) {
  ScriptedUpstream upstream(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
      "{\"a\":\"bcd\"}");
  auto t = MakeTransport(upstream);
  ASSERT_TRUE(t);
  for (bool streamed : {false, true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    auto got = Exchange(*t, Make(http::verb::post, R"({"data":{}})"), streamed);
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_EQ(*got, R"({"a":"bcd"})");
  }
  auto status = io_.Run(t->Send(Make(http::verb::post, "{}")));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status, 201);
  EXPECT_EQ(upstream.accepted(), 1u);
}

}  // namespace
}  // namespace zx::kube
