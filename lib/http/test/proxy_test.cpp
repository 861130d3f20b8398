/*
 * Drives the reverse proxy end to end over loopback: a client calls a front server whose routes
 * run ServeProxy, which forwards to an upstream, and the checks look at what the upstream saw and
 * at what the client got back. The fixture's upstream speaks plain HTTP and can echo a request as
 * JSON, stream in two steps or echo WebSocket messages. The TLS test has a small blocking upstream
 * of its own, reached once with a client context that trusts its certificate and once with one
 * that does not. URL parsing is tested alone, without a server.
 */
#include "zx/http/reverse_proxy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "test_client.h"
#include "zx/http/blocking.h"
#include "zx/http/server.h"
#include "zx/http/websocket.h"

namespace zx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::Fetch;
using testing::TestClient;

// Returns null when listening fails, so callers assert on the pointer before they ask for its
// port.
std::unique_ptr<Server> StartServer(Router router) {
  ServerOptions o;
  o.io_threads = 2;
  auto s = Server::Listen(o, std::move(router));
  if (!s) return nullptr;
  (*s)->Start();
  return std::move(*s);
}

// The upstream starts first because the front routes need its port. Members are destroyed in
// reverse order, so proxy_ goes away before the upstream_ it forwards to.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router up;
    // Sends one line and then holds the stream open until release_ is set, which lets a test tell
    // relaying from collecting the whole reply.
    up.Get("/prefix/watch", [this](Exchange& ex) -> Task<void> {
      Headers h;
      h.Set("Content-Type", "application/json");
      if (!co_await ex.StartStream(200, h)) co_return;
      (void)co_await ex.Write("{\"type\":\"ADDED\"}\n");
      // The wait blocks its thread, so it goes through RunBlocking and leaves the I/O thread free
      // for other connections.
      auto wait = [f = released_] { f.wait(); };
      co_await RunBlocking(std::move(wait));
      (void)co_await ex.Write("{\"type\":\"DELETED\"}\n");
      (void)co_await ex.FinishStream();
    });
    up.Get("/prefix/ws", [](Exchange& ex) -> Task<void> {
      WebSocketOptions o;
      // Picks the last offer. For "a, b" the answer is "b", which shows that the whole list came
      // through the proxy and not just its first entry.
      o.select_subprotocol = [](const std::vector<std::string>& offered) {
        return offered.empty() ? std::nullopt : std::optional<std::string>(offered.back());
      };
      auto ws = co_await AcceptWebSocket(ex, std::move(o));
      if (!ws) co_return;
      while (true) {
        auto m = co_await (*ws)->Read();
        if (!m) co_return;
        (void)(*ws)->SendText("upstream:" + m->data);
      }
    });
    up.Any("/*path", [](Exchange& ex) -> Task<void> {
      const Request& r = ex.request();
      boost::json::object o;
      o["method"] = r.method;
      o["path"] = r.path;
      o["query"] = r.raw_query;
      o["host"] = r.host();
      o["body"] = r.body;
      o["secret"] = r.headers.Has("X-Secret");
      o["keep"] = r.headers.GetOr("X-Keep");
      o["auth"] = r.headers.GetOr("Authorization");
      // DELETE answers 404 so that a test can tell an upstream's own error, relayed with its body,
      // from the 502 the proxy makes itself.
      Response res = JsonReply(r.method == "DELETE" ? 404 : 200, o);
      res.headers.Set("X-Upstream", "yes");
      ex.Reply(std::move(res));
      co_return;
    });
    upstream_ = StartServer(std::move(up));
    ASSERT_NE(upstream_, nullptr);

    // The parser drops the trailing slash (see the Parse table below), so "/prefix" and the
    // catch-all value "/api/v1/x" join to "/prefix/api/v1/x" without a double slash.
    auto target =
        ParseProxyTarget("http://127.0.0.1:" + std::to_string(upstream_->port()) + "/prefix/");
    ASSERT_TRUE(target.ok()) << target.error().what();
    // Takes the place of the client's own header: the client sends "Bearer from-client" and the
    // upstream must see "Bearer from-proxy".
    target->set_headers.Set("Authorization", "Bearer from-proxy");
    Router front;
    // The handler keeps a copy of the target, as the local one ends with SetUp. GetRaw leaves the
    // percent-encoding alone, so a%2Fb stays one segment; the decoded value would split it in two.
    front.Any("/clusters/:name/*path", [t = *target](Exchange& ex) -> Task<void> {
      ProxyOptions opts;
      opts.strip_headers = {"X-Secret"};
      (void)co_await ServeProxy(ex, t, std::string(ex.params().GetRaw("path")), opts);
    });
    front.Any("/dead/*path", [](Exchange& ex) -> Task<void> {
      ProxyTarget t;
      t.host = "127.0.0.1";
      t.port = 1;  // nothing listens there
      (void)co_await ServeProxy(ex, t, std::string(ex.params().GetRaw("path")));
    });
    proxy_ = StartServer(std::move(front));
    ASSERT_NE(proxy_, nullptr);
  }

  void TearDown() override {
    // A failed test must not leave the upstream's handler waiting.
    try {
      // Throws future_error when the test has already released the stream; then there is nothing
      // left to do.
      release_->set_value();
    } catch (const std::future_error&) {
    }
  }

  // Must be declared before released_, whose initializer takes the future from this promise. A
  // promise gives out its future once, so the handler copies the shared_future instead.
  std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> released_ = release_->get_future().share();
  std::unique_ptr<Server> upstream_;
  std::unique_ptr<Server> proxy_;
};

TEST_F(ProxyTest, ForwardsRequestsAndRelaysAnswers) {
  auto res = Fetch(proxy_->port(), "GET",
                   "/clusters/dev/api/v1/namespaces/a%2Fb/pods?labelSelector=app%3Dx&watch=1",
                   {{"X-Secret", "s"}, {"X-Keep", "k"}, {"Authorization", "Bearer from-client"}});
  ASSERT_EQ(res.status, 200) << res.error;
  auto body = boost::json::parse(res.body).as_object();
  EXPECT_EQ(body["method"], "GET");
  EXPECT_EQ(body["path"], "/prefix/api/v1/namespaces/a%2Fb/pods");
  EXPECT_EQ(body["query"], "labelSelector=app%3Dx&watch=1");
  EXPECT_EQ(body["host"].as_string(), "127.0.0.1:" + std::to_string(upstream_->port()));
  EXPECT_EQ(body["secret"], false);
  EXPECT_EQ(body["keep"], "k");
  EXPECT_EQ(body["auth"], "Bearer from-proxy");
  EXPECT_EQ(res.headers["x-upstream"], "yes");
  EXPECT_EQ(res.headers["content-type"], "application/json; charset=utf-8");

  // A DELETE may carry a body, and both that body and the upstream's 404 must pass through
  // unchanged.
  auto del =
      Fetch(proxy_->port(), "DELETE", "/clusters/dev/api/v1/x", {}, R"({"gracePeriodSeconds":0})");
  EXPECT_EQ(del.status, 404);
  auto del_body = boost::json::parse(del.body).as_object();
  EXPECT_EQ(del_body["method"], "DELETE");
  EXPECT_EQ(del_body["body"], R"({"gracePeriodSeconds":0})");

  EXPECT_EQ(Fetch(proxy_->port(), "GET", "/dead/api").status, 502);
}

// The order carries the proof: ADDED is read while the upstream handler is still blocked on
// release_, so a proxy that waited for the full reply could not deliver it.
TEST_F(ProxyTest, RelaysStreamsAsTheyArrive) {
  TestClient c(proxy_->port());
  c.WriteRaw("GET /clusters/dev/watch HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("ADDED");
  EXPECT_NE(first.find("200"), std::string::npos);
  release_->set_value();
  // The zero-length chunk ends a chunked reply, so reading up to it also shows that the end of the
  // stream was passed on.
  std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("DELETED"), std::string::npos);
}

TEST_F(ProxyTest, RelaysWebSocketUpgrades) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_->port()));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  // The decorator runs while the handshake request is built, so it has to be set before
  // handshake().
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "a, b");
  }));
  websocket::response_type res;
  ws.handshake(res, "127.0.0.1", "/clusters/dev/ws?watch=true");
  EXPECT_EQ(res[beast::http::field::sec_websocket_protocol], "b");
  ws.write(asio::buffer(std::string("hi")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "upstream:hi");
  ws.close(websocket::close_code::normal);
}

TEST(ProxyTargetTest, Parse) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    uint16_t port;
    std::string base;
  };
  // The accepted rows show the default port (443 for https), the brackets taken off an IPv6 host
  // and the trailing slash dropped from the base path. An unknown scheme, a query, a text without
  // a scheme and an empty host are refused.
  const std::vector<Case> cases = {
      {"https://10.0.0.1:6443", true, "https", "10.0.0.1", 6443, ""},
      {"https://api.example.com", true, "https", "api.example.com", 443, ""},
      {"http://[::1]:8080/k8s/clusters/c-1/", true, "http", "::1", 8080, "/k8s/clusters/c-1"},
      {"ftp://x", false, "", "", 0, ""},
      {"https://x?y=1", false, "", "", 0, ""},
      {"not a url", false, "", "", 0, ""},
      {"https://:6443", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ParseProxyTarget(c.url);
    // Has to be an ASSERT: the field checks below read a value that a failed parse does not hold.
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->base_path, c.base);
  }
}

}  // namespace
}  // namespace zx::http

// --- TLS upstream ------------------------------------------------------------------------------

namespace zx::http {
namespace {

// A self-signed certificate for "localhost", as PEM texts.
struct TestCert {
  std::string key_pem, cert_pem;
};

TestCert MakeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, the one that allows
  // extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The start lies 60 seconds in the past, so the certificate already counts as valid when the
  // handshake follows at once.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // The name still belongs to cert: the entry is added in place and name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // With the issuer equal to the subject, the certificate can act as its own authority once a
  // client adds it.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
  // The certificate takes a copy, so the extension still has to be freed here.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // The signature covers the fields set above, so signing has to come after them.
  X509_sign(cert, key, EVP_sha256());
  // Lets a writer fill a memory BIO, then copies the bytes out before the BIO that owns them is
  // freed.
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert out;
  out.key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  out.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Serves one TLS request per accepted connection, answering with the Host it saw.
class TlsUpstream {
 public:
  // Port 0 lets the system choose a free port, which port() reads back. listen() precedes the
  // thread, so clients can connect as soon as the constructor returns, even before Loop reaches
  // accept.
  explicit TlsUpstream(const TestCert& cert) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ssl_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Loop(); });
  }
  ~TlsUpstream() {
    boost::system::error_code ec;
    // Set before the wake-up connection, so that Loop sees it when accept returns. The join then
    // keeps the members alive until Loop has stopped using them.
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    asio::ip::tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Handles one connection at a time with blocking calls. A failed handshake or read moves on to
  // the next connection, so the client that rejects the certificate does not end the loop.
  void Loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      beast::ssl_stream<asio::ip::tcp::socket> tls(std::move(s), ssl_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // a client that did not trust us
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(tls, buf, req, ec);
      if (ec) continue;
      // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
      beast::http::response<beast::http::string_body> res{beast::http::status::ok, 11};
      res.body() =
          "tls:" + std::string(req[beast::http::field::host]) + ":" + std::string(req.target());
      // Derives the Content-Length from the body, so it must follow the assignment above.
      res.prepare_payload();
      beast::http::write(tls, res, ec);
      tls.shutdown(ec);
    }
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Both routes lead to the same upstream and differ just in their TLS context, so the 502 on /bad
// comes from the failed verification.
TEST(ProxyTlsTest, VerifiesTheUpstreamCertificate) {
  TestCert cert = MakeCert();
  TlsUpstream upstream(cert);

  auto trusted = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  trusted->add_certificate_authority(asio::buffer(cert.cert_pem));
  trusted->set_verify_mode(asio::ssl::verify_peer);
  auto untrusted = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  untrusted->set_verify_mode(asio::ssl::verify_peer);

  Router front;
  // ASSERT_TRUE returns from the enclosing function, here the lambda, which therefore must return
  // void.
  auto route = [&](std::string prefix, std::shared_ptr<asio::ssl::context> tls) {
    auto target = ParseProxyTarget("https://localhost:" + std::to_string(upstream.port()));
    ASSERT_TRUE(target.ok());
    target->tls = std::move(tls);
    front.Any(prefix + "/*path", [t = *target](Exchange& ex) -> Task<void> {
      (void)co_await ServeProxy(ex, t, std::string(ex.params().GetRaw("path")));
    });
  };
  route("/good", trusted);
  route("/bad", untrusted);
  std::unique_ptr<Server> proxy = StartServer(std::move(front));
  ASSERT_NE(proxy, nullptr);

  auto ok = Fetch(proxy->port(), "GET", "/good/version?x=1");
  EXPECT_EQ(ok.status, 200);
  // The upstream sees its own name and port as Host; the /good prefix is gone from the path and
  // the query is kept.
  EXPECT_EQ(ok.body, "tls:localhost:" + std::to_string(upstream.port()) + ":/version?x=1");
  EXPECT_EQ(Fetch(proxy->port(), "GET", "/bad/version").status, 502);
}

}  // namespace
}  // namespace zx::http
