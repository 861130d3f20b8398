#include "zx/http/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "zx/testing/test_ca.h"

namespace zx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using Req = bhttp::request<bhttp::string_body>;
using Res = bhttp::response<bhttp::string_body>;

// A loopback server on its own thread: each request gets `handler`'s answer. By default it
// serves one request per connection and then closes it without saying so in the answer (as a
// server whose idle limit ends at once); with `keep_alive` it serves requests on a connection
// until either side asks to close. An answer with status 599 is never sent (the connection hangs
// until Stop); with 598 only the first bytes of an answer go out before the connection closes.
class TestServer {
 public:
  TestServer(std::function<Res(const Req&)> handler, const zx::testing::TestPki* pki = nullptr,
             bool keep_alive = false)
      : handler_(std::move(handler)),
        keep_alive_(keep_alive),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (pki) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(pki->cert);
      tls_->use_private_key_file(pki->key, asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // A blocking accept does not notice a close from another thread: wake it with a connection.
    {
      tcp::socket wake(io_);
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
      thread_.join();
    }
    for (auto& t : connections_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<Req> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_made_.load(); }

 private:
  void Loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      ++connections_made_;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }
  // Serves one request; true when the connection may carry another.
  template <typename Stream>
  bool Answer(Stream& stream, beast::flat_buffer& buffer) {
    Req req;
    boost::system::error_code ec;
    bhttp::read(stream, buffer, req, ec);
    if (ec) return false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Res res = handler_(req);
    if (res.result_int() == 599) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      return false;
    }
    if (res.result_int() == 598) {
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Le")), ec);
      return false;
    }
    res.version(11);
    if (res.find(bhttp::field::content_length) == res.end() && !res.chunked())
      res.prepare_payload();
    bhttp::write(stream, res, ec);
    return !ec && keep_alive_ && req.keep_alive() && res.keep_alive();
  }
  template <typename Stream>
  void Converse(Stream& stream) {
    beast::flat_buffer buffer;
    while (Answer(stream, buffer)) {
    }
  }
  void Serve(tcp::socket socket) {
    if (!tls_) {
      Converse(socket);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    Converse(stream);
    stream.shutdown(ec);
  }

  std::function<Res(const Req&)> handler_;
  const bool keep_alive_;
  std::atomic<int> connections_made_{0};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Req> requests_;
};

Res Reply(unsigned status, std::string body = {},
          std::vector<std::pair<std::string, std::string>> headers = {}) {
  Res res{static_cast<bhttp::status>(status), 11};
  for (auto& [k, v] : headers) res.set(k, v);
  res.body() = std::move(body);
  return res;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        new fs::path(fs::temp_directory_path() / ("zx-client-test-" + std::to_string(::getpid())));
    auto pki = zx::testing::MakeTestPki(*dir_ / "pki");
    ASSERT_TRUE(pki.ok()) << pki.error().what();
    pki_ = new zx::testing::TestPki(*pki);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete pki_;
  }
  FetchOptions Trusting() const {
    FetchOptions o;
    o.tls.ca_file = pki_->ca;
    return o;
  }
  static fs::path* dir_;
  static zx::testing::TestPki* pki_;
};
fs::path* ClientTest::dir_ = nullptr;
zx::testing::TestPki* ClientTest::pki_ = nullptr;

TEST_F(ClientTest, SchemesCredentialsAndTrust) {
  TestServer plain([](const Req&) { return Reply(200, "plain"); });
  TestServer secure([](const Req& r) { return Reply(200, "secure " + std::string(r.target())); },
                    pki_);

  // Plain HTTP only when the call allows it; other schemes and URLs with credentials never.
  auto refused = FetchBlocking(plain.Url("/"), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidArgument);
  FetchOptions http;
  http.allow_http = true;
  auto ok = FetchBlocking(plain.Url("/"), http);
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "plain");
  for (std::string url :
       {"ftp://127.0.0.1/x", "file:///etc/passwd", "https://user:pw@127.0.0.1/", "not a url"}) {
    auto r = FetchBlocking(url, http);
    EXPECT_FALSE(r.ok()) << url;
  }
  EXPECT_TRUE(plain.requests().size() == 1u);

  // HTTPS against the test CA; the query goes out, the fragment does not.
  auto good = FetchBlocking(secure.Url("/a/b?x=1#frag"), Trusting());
  ASSERT_TRUE(good.ok()) << good.error().what();
  EXPECT_EQ(good->body, "secure /a/b?x=1");

  // The system's roots do not know the test CA; the opt-out works and is reported.
  auto untrusted = FetchBlocking(secure.Url("/"), {});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().what().find("certificate"), std::string::npos)
      << untrusted.error().what();
  std::vector<std::string> logged;
  SetClientLogSink([&](std::string_view line) { logged.emplace_back(line); });
  FetchOptions insecure;
  insecure.tls.insecure = true;
  auto skipped = FetchBlocking(secure.Url("/"), insecure);
  SetClientLogSink(nullptr);
  ASSERT_TRUE(skipped.ok()) << skipped.error().what();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("TLS verification is off"), std::string::npos);
}

TEST_F(ClientTest, RedirectsFollowTheLimitAndTheRules) {
  TestServer other(
      [](const Req& r) {
        return Reply(200, "other auth=" + std::string(r[bhttp::field::authorization]) +
                              " method=" + std::string(r.method_string()) + " body=" + r.body());
      },
      pki_);
  std::string other_url = other.Url("/landing");
  TestServer plain([](const Req&) { return Reply(200, "plain"); });
  std::string plain_url = plain.Url("/");
  TestServer server(
      [&](const Req& r) {
        std::string t(r.target());
        if (t == "/one") return Reply(302, "", {{"Location", "/two"}});
        if (t == "/two") return Reply(301, "", {{"Location", "three?q=1"}});
        if (t == "/three?q=1")
          return Reply(200, "auth=" + std::string(r[bhttp::field::authorization]));
        if (t == "/away") return Reply(307, "", {{"Location", other_url}});
        if (t == "/see") return Reply(303, "", {{"Location", other_url}});
        if (t == "/downgrade") return Reply(302, "", {{"Location", plain_url}});
        if (t == "/loop") return Reply(302, "", {{"Location", "/loop"}});
        return Reply(404);
      },
      pki_);

  struct Case {
    std::string path;
    int max_redirects;
    std::string method;
    unsigned want_status;
    std::string want_body;  // "" with an error expected when want_status is 0
  };
  const Case cases[] = {
      {"/one", 0, "GET", 302, ""},  // zero: the redirect itself is the answer
      {"/one", 1, "GET", 301, ""},
      {"/one", 2, "GET", 200, "auth=Bearer t"},                  // same origin keeps the header
      {"/away", 1, "GET", 200, "other auth= method=GET body="},  // another origin loses it
      {"/away", 1, "POST", 200, "other auth= method=POST body=data"},  // 307 keeps method and body
      {"/see", 1, "POST", 200, "other auth= method=GET body="},        // 303 turns into GET
      {"/downgrade", 1, "GET", 0, ""},                                 // https to http refused
      {"/loop", 5, "GET", 302, ""},
  };
  for (const Case& c : cases) {
    FetchOptions o = Trusting();
    o.max_redirects = c.max_redirects;
    o.method = c.method;
    o.headers = {{"Authorization", "Bearer t"}};
    if (c.method == "POST") o.body = "data";
    auto r = FetchBlocking(server.Url(c.path), o);
    if (c.want_status == 0) {
      EXPECT_FALSE(r.ok()) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().what();
    EXPECT_EQ(r->status, c.want_status) << c.path;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r->body, c.want_body) << c.path;
    }
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ClientTest, BodiesAreCappedOrStreamed) {
  const std::string big(300000, 'x');
  TestServer server(
      [&](const Req& r) {
        if (r.target() == "/chunked") {
          Res res = Reply(200, big);
          res.chunked(true);
          return res;
        }
        return Reply(200, big);
      },
      pki_);
  for (std::string path : {"/sized", "/chunked"}) {
    FetchOptions o = Trusting();
    o.max_body = 100000;
    auto r = FetchBlocking(server.Url(path), o);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().code(), ErrorCode::kTooLarge) << path;

    FetchOptions streamed = Trusting();
    std::string got;
    int pieces = 0;
    streamed.on_body = [&](std::string_view piece) {
      got.append(piece);
      ++pieces;
      return Ok();
    };
    auto s = FetchBlocking(server.Url(path), streamed);
    ASSERT_TRUE(s.ok()) << s.error().what();
    EXPECT_TRUE(s->body.empty());
    EXPECT_EQ(got, big) << path;
    EXPECT_GT(pieces, 1) << path;
  }
  // A sink's error ends the call with it.
  FetchOptions failing = Trusting();
  failing.on_body = [](std::string_view) -> Status { return Error("disk full"); };
  auto f = FetchBlocking(server.Url("/sized"), failing);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().what(), "disk full");
}

TEST_F(ClientTest, DeadlinesAndRefusedHostsEndTheCall) {
  TestServer hang([](const Req&) { return Reply(599); }, pki_);
  FetchOptions o = Trusting();
  o.timeout = std::chrono::milliseconds(300);
  auto r = FetchBlocking(hang.Url("/"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kDeadlineExceeded);

  FetchOptions checked = Trusting();
  std::vector<std::string> asked;
  checked.check_host = [&](std::string_view host) -> Status {
    asked.emplace_back(host);
    return Error("link-local hosts are refused").WithCode(ErrorCode::kForbidden);
  };
  auto refused = FetchBlocking("https://169.254.169.254/latest", checked);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kForbidden);
  EXPECT_EQ(asked, std::vector<std::string>{"169.254.169.254"});
}

// The connection check sees each new connection once it is made, with its two ends, before the
// TLS handshake and the request: a refusal ends the call with its error and the server gets no
// request; a pooled connection is not asked again.
TEST_F(ClientTest, ConnectionCheckComesBeforeTheHandshakeAndTheRequest) {
  TestServer secure([](const Req&) { return Reply(200, "ok"); }, pki_, /*keep_alive=*/true);
  FetchOptions refused = Trusting();
  std::vector<std::pair<tcp::endpoint, tcp::endpoint>> seen;
  refused.check_connection = [&](const tcp::endpoint& local,
                                 const tcp::endpoint& remote) -> Status {
    seen.emplace_back(local, remote);
    return Error("not this account's listener");
  };
  refused.body = "the user's key";
  refused.method = "POST";
  auto r = FetchBlocking(secure.Url("/"), refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what(), "not this account's listener");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second.port(), secure.port());
  EXPECT_NE(seen[0].first.port(), 0);
  EXPECT_TRUE(secure.requests().empty());

  ClientPool pool;
  FetchOptions passed = Trusting();
  int asked = 0;
  passed.check_connection = [&](const tcp::endpoint&, const tcp::endpoint&) -> Status {
    ++asked;
    return Ok();
  };
  for (int i = 0; i < 3; ++i) {
    auto ok = pool.FetchBlocking(secure.Url("/"), passed);
    ASSERT_TRUE(ok.ok()) << ok.error().what();
  }
  EXPECT_EQ(asked, 1) << "a pooled connection was asked again";
  EXPECT_EQ(secure.requests().size(), 3u);
}

TEST_F(ClientTest, APoolReusesAConnectionUntilAnAnswerEndsIt) {
  const std::string big(200000, 'y');
  TestServer plain([](const Req& r) { return Reply(200, "plain " + r.body()); }, nullptr,
                   /*keep_alive=*/true);
  TestServer secure(
      [&](const Req& r) {
        std::string t(r.target());
        if (t == "/chunked") {
          Res res = Reply(200, big);
          res.chunked(true);
          return res;
        }
        if (t == "/close") return Reply(200, "bye", {{"Connection", "close"}});
        if (t == "/moved") return Reply(302, "unread", {{"Location", "/here"}});
        if (t == "/hang") return Reply(599);
        return Reply(200, "secure " + t);
      },
      pki_, /*keep_alive=*/true);
  ClientPool pool;

  // N calls, with plain, sized, chunked and streamed bodies and a POST: one connection each.
  FetchOptions http;
  http.allow_http = true;
  http.method = "POST";
  for (int i = 0; i < 5; ++i) {
    http.body = "n" + std::to_string(i);
    auto r = pool.FetchBlocking(plain.Url("/"), http);
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(r->body, "plain n" + std::to_string(i));
  }
  for (std::string path : {"/a", "/chunked", "/b"}) {
    auto r = pool.FetchBlocking(secure.Url(path), Trusting());
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().what();
    EXPECT_EQ(r->body, path == "/chunked" ? big : "secure " + path);
    FetchOptions streamed = Trusting();
    std::string got;
    streamed.on_body = [&](std::string_view piece) {
      got.append(piece);
      return Ok();
    };
    auto s = pool.FetchBlocking(secure.Url(path), streamed);
    ASSERT_TRUE(s.ok()) << s.error().what();
    EXPECT_EQ(got, r->body);
  }
  // The awaitable form takes the same connection.
  asio::io_context io;
  std::optional<Result<FetchResponse>> awaited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        awaited = co_await pool.Fetch(secure.Url("/c"), Trusting());
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(awaited && awaited->ok());
  EXPECT_EQ((*awaited)->body, "secure /c");
  EXPECT_EQ(plain.connections(), 1);
  EXPECT_EQ(secure.connections(), 1);
  EXPECT_EQ(plain.requests().size(), 5u);
  EXPECT_EQ(pool.Dialled(), 2u);
  EXPECT_EQ(pool.Idle(), 2u);

  // Another TLS setting never shares a connection with the first one.
  FetchOptions insecure;
  insecure.tls.insecure = true;
  SetClientLogSink([](std::string_view) {});
  ASSERT_TRUE(pool.FetchBlocking(secure.Url("/d"), insecure).ok());
  SetClientLogSink(nullptr);
  EXPECT_EQ(secure.connections(), 2);

  // An answer that is not read whole, or that closes, or a call that times out, ends its
  // connection, so the next call dials again. A caller's "Connection: close" is kept.
  struct Case {
    std::string path;
    int max_redirects;
    std::chrono::milliseconds timeout;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"/close", 0, std::chrono::seconds(30), {}},
      {"/moved", 1, std::chrono::seconds(30), {}},  // the 302's body is left unread
      {"/hang", 0, std::chrono::milliseconds(300), {}},
      {"/e", 0, std::chrono::seconds(30), {{"Connection", "close"}}},
  };
  for (const Case& c : cases) {
    FetchOptions o = Trusting();
    o.max_redirects = c.max_redirects;
    o.timeout = c.timeout;
    o.headers = c.headers;
    const int before = secure.connections();
    (void)pool.FetchBlocking(secure.Url(c.path), o);
    auto next = pool.FetchBlocking(secure.Url("/next"), Trusting());
    ASSERT_TRUE(next.ok()) << c.path << ": " << next.error().what();
    // (The redirect's own hop dials the connection that the next call then reuses.)
    EXPECT_EQ(secure.connections(), before + 1) << c.path;
  }
}

TEST_F(ClientTest, APoolSendsAgainOnlyWhenAClosedConnectionGaveNoAnswer) {
  // The server closes every connection right after its answer, which says nothing of it: the
  // pool keeps the connection and finds it closed at the next call.
  for (const zx::testing::TestPki* pki : {static_cast<const zx::testing::TestPki*>(nullptr),
                                          static_cast<const zx::testing::TestPki*>(pki_)}) {
    TestServer server([](const Req& r) { return Reply(200, "got " + r.body()); }, pki);
    ClientPool pool;
    FetchOptions o = Trusting();
    o.allow_http = true;
    o.method = "POST";
    for (int i = 0; i < 4; ++i) {
      o.body = std::to_string(i);
      auto r = pool.FetchBlocking(server.Url("/"), o);
      ASSERT_TRUE(r.ok()) << (pki ? "https " : "http ") << i << ": " << r.error().what();
      EXPECT_EQ(r->body, "got " + std::to_string(i));
    }
    std::vector<std::string> bodies;
    for (const auto& r : server.requests()) bodies.push_back(r.body());
    EXPECT_EQ(bodies, (std::vector<std::string>{"0", "1", "2", "3"})) << "each request once";
    EXPECT_EQ(server.connections(), 4);
  }

  // Once a byte of an answer came, the request is not sent again.
  int calls = 0;
  TestServer partial([&](const Req&) { return Reply(++calls == 1 ? 200 : 598, "ok"); }, nullptr,
                     /*keep_alive=*/true);
  ClientPool pool;
  FetchOptions o;
  o.allow_http = true;
  ASSERT_TRUE(pool.FetchBlocking(partial.Url("/"), o).ok());
  auto cut = pool.FetchBlocking(partial.Url("/"), o);
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(partial.requests().size(), 2u);
}

}  // namespace
}  // namespace zx::http
