// The fetch bridge's native side and the HTTP plugin against a local server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_support.h"
#include "zx/desktop/plugins/http_client.h"
#include "zx/desktop/plugins/minisign.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using test::Call;
using test::TestServer;

// What /echo received last. The strings stay empty until that route runs, which lets a test prove
// that a request never arrived; the mutex covers the handler writing while the test reads.
struct Seen {
  std::mutex mu;
  std::string method, header, body, content_type;
};

// The handlers keep a reference to seen and the streaming pointer, so both must outlive the
// server. The tests declare them before the TestServer, which is therefore destroyed first.
std::map<std::string, TestServer::Handler> Routes(Seen& seen, SoupServerMessage** streaming) {
  return {
      {"/echo",
       [&seen](SoupServerMessage* m) {
         std::lock_guard lock(seen.mu);
         seen.method = soup_server_message_get_method(m);
         const char* h =
             soup_message_headers_get_one(soup_server_message_get_request_headers(m), "X-Test");
         // libsoup returns null for an absent header, and a std::string must not be assigned from
         // null.
         seen.header = h ? h : "";
         const char* ct = soup_message_headers_get_one(soup_server_message_get_request_headers(m),
                                                       "Content-Type");
         seen.content_type = ct ? ct : "";
         SoupMessageBody* b = soup_server_message_get_request_body(m);
         GBytes* bytes = soup_message_body_flatten(b);
         gsize n = 0;
         // For an empty body GLib may return null data with n = 0, hence the fallback below. The
         // bytes are copied into seen before the reference from flatten is released.
         const char* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
         seen.body.assign(d ? d : "", n);
         g_bytes_unref(bytes);
         soup_message_headers_append(soup_server_message_get_response_headers(m), "X-Answer",
                                     "yes");
         // With no reason phrase given, libsoup fills in the standard one for the code: 201
         // becomes "Created", which the first test expects as statusText.
         soup_server_message_set_status(m, 201, nullptr);
         soup_server_message_set_response(m, "text/plain", SOUP_MEMORY_COPY, "pong", 4);
       }},
      {"/empty", [](SoupServerMessage* m) { soup_server_message_set_status(m, 204, nullptr); }},
      {"/redirect",
       [](SoupServerMessage* m) { soup_server_message_set_redirect(m, 302, "/echo"); }},
      {"/many",
       [](SoupServerMessage* m) {
         soup_server_message_set_status(m, 200, nullptr);
         soup_message_headers_set_encoding(soup_server_message_get_response_headers(m),
                                           SOUP_ENCODING_CHUNKED);
         SoupMessageBody* b = soup_server_message_get_response_body(m);
         // Each line is a body chunk of its own. The copy mode is needed because the string dies
         // at the end of each turn, before the response is written.
         for (int i = 0; i < 500; ++i) {
           std::string line = "line " + std::to_string(i) + "\n";
           soup_message_body_append(b, SOUP_MEMORY_COPY, line.data(), line.size());
         }
         soup_message_body_complete(b);
       }},
      {"/stream",
       [streaming](SoupServerMessage* m) {
         // The body is not marked complete here, so the client gets the head and "first" while the
         // response stays open. The stored message pointer lets the test append the rest later.
         soup_server_message_set_status(m, 200, nullptr);
         soup_message_headers_set_encoding(soup_server_message_get_response_headers(m),
                                           SOUP_ENCODING_CHUNKED);
         soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY,
                                  "first", 5);
         *streaming = m;
       }},
  };
}

// Bad base64 yields a marker text, so a comparison fails with a readable message instead of
// dereferencing an empty result.
std::string Decoded(const json::value& v) {
  auto d = DecodeBase64(v.as_string());
  return d ? *d : "<bad base64>";
}

TEST(CtxFetchBridge, MethodHeadersBodyAndAnswer) {
  Seen seen;
  SoupServerMessage* streaming = nullptr;
  TestServer server(Routes(seen, &streaming));
  auto plugin = MakeCorsFetchPlugin();
  // The body travels as base64 text here; the next test sends a list of byte values instead, the
  // other form the bridge accepts.
  json::object request{{"requestId", 1},
                       {"method", "PUT"},
                       {"url", server.base() + "/echo"},
                       {"headers", json::array{json::array{"X-Test", "42"},
                                               json::array{"Content-Type", "application/json"}}},
                       {"data", Base64(R"({"a":1})")}};
  auto a = Call(*plugin, "cors_request", {{"request", request}});
  ASSERT_TRUE(a.ok) << json::serialize(a.value);
  const auto& o = a.value.as_object();
  EXPECT_EQ(o.at("status").as_int64(), 201);
  EXPECT_EQ(o.at("statusText").as_string(), "Created");
  EXPECT_EQ(o.at("url").as_string(), server.base() + "/echo");
  EXPECT_EQ(Decoded(o.at("body")), "pong");
  // Stays false when the header is missing, and ends false when its last occurrence has another
  // value.
  bool found = false;
  for (const auto& h : o.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == "X-Answer") found = h.as_array()[1].as_string() == "yes";
  }
  EXPECT_TRUE(found);
  // Declared after the server, so the lock is released before the server is torn down.
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header, "42");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(CtxFetchBridge, ByteListBodyRedirectAndEmptyAnswer) {
  Seen seen;
  SoupServerMessage* streaming = nullptr;
  TestServer server(Routes(seen, &streaming));
  auto plugin = MakeCorsFetchPlugin();
  // The bytes 104 and 105 are "hi" in ASCII. They are not looked for at /echo, because the
  // redirect turns the POST into a GET.
  auto a = Call(*plugin, "cors_request",
                {{"request",
                  {{"requestId", 2},
                   {"method", "POST"},
                   {"url", server.base() + "/redirect"},
                   {"headers", json::array{}},
                   {"data", json::array{104, 105}}}}});
  ASSERT_TRUE(a.ok) << json::serialize(a.value);
  EXPECT_EQ(a.value.at("url").as_string(), server.base() + "/echo");  // the final address
  EXPECT_EQ(a.value.at("status").as_int64(), 201);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.method, "GET");  // a 302 after POST continues as GET
  }

  // With maxRedirections 0 the 302 itself is the answer: it counts as success and is not followed.
  // The request also leaves out method, headers and data, so their defaults are exercised.
  auto none =
      Call(*plugin, "cors_request",
           {{"request",
             {{"requestId", 3}, {"url", server.base() + "/redirect"}, {"maxRedirections", 0}}}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value.at("status").as_int64(), 302);

  auto empty = Call(*plugin, "cors_request",
                    {{"request", {{"requestId", 4}, {"url", server.base() + "/empty"}}}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.at("status").as_int64(), 204);
  // A 204 has no content, yet the body field is still present as an empty string and not null.
  EXPECT_EQ(empty.value.at("body").as_string(), "");
}

TEST(CtxFetchBridge, ScopedCallerReachesOnlyItsAddresses) {
  Seen seen;
  SoupServerMessage* streaming = nullptr;
  TestServer server(Routes(seen, &streaming));
  auto plugin = MakeCorsFetchPlugin();
  Granted g;
  g.has_command_scope = true;
  // The entry has no wildcard, so it admits /empty and refuses /echo on the same server.
  g.command_scope.allow.push_back(json::object{{"url", server.base() + "/empty"}});
  auto ok = Call(*plugin, "cors_request",
                 {{"request", {{"requestId", 1}, {"url", server.base() + "/empty"}}}}, g,
                 "splashscreen", "splashscreen");
  EXPECT_TRUE(ok.ok);
  const std::string other = server.base() + "/echo";
  auto refused = Call(*plugin, "cors_request", {{"request", {{"requestId", 2}, {"url", other}}}}, g,
                      "splashscreen", "splashscreen");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.as_string(), "url not allowed on the configured scope: " + other);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.method, "");  // the refused request was never made
}

TEST(CtxFetchBridge, UnreachableServerFails) {
  auto plugin = MakeCorsFetchPlugin();
  // Port 1 on loopback: nothing listens there.
  auto a = Call(*plugin, "cors_request",
                {{"request", {{"requestId", 1}, {"url", "http://127.0.0.1:1/"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value.is_string());
}

// A body written in many small pieces is read in few: what arrived meanwhile comes together.
TEST(CtxHttpTransfer, ReadTakesAllThatArrivedMeanwhile) {
  Seen seen;
  SoupServerMessage* streaming = nullptr;
  TestServer server(Routes(seen, &streaming));
  HttpRequest req;
  req.url = server.base() + "/many";
  auto transfer = HttpTransfer::Start(req);
  ASSERT_TRUE(transfer->Head());
  std::string want;
  // The expected text is 4390 bytes: 10 lines of 7, 90 of 8 and 400 of 9.
  for (int i = 0; i < 500; ++i) want += "line " + std::to_string(i) + "\n";
  // Waits up to 2000 times 5 ms, about 10 s, until the whole body is buffered. Reading earlier
  // could return only a part, and the single Read below would then prove nothing.
  for (int i = 0; i < 2000 && transfer->Buffered() < want.size(); ++i) g_usleep(5000);
  ASSERT_EQ(transfer->Buffered(), want.size());
  auto piece = transfer->Read();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->bytes, want);
  EXPECT_EQ(transfer->Buffered(), 0u);
}

// A plain listener on a free loopback port that counts what reaches it.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one; getsockname then overwrites this struct with
    // the port chosen. The thread starts only after fd_ and port_ are set.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Serves one connection at a time: the inner loop reads until the peer closes, and only then
      // is the next one accepted. Nothing is ever answered. The loop ends when accept fails, which
      // the destructor brings about.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        // Counted before reading, so a connection that carries no bytes still shows up here.
        ++accepted_;
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) bytes_ += n;
        ::close(c);
      }
    });
  }
  // On Linux, shutdown wakes the blocked accept with an error, so the join can finish. The
  // descriptor is closed only after the join, because its number could otherwise be reused while
  // the thread still accepts on it. A client that keeps its connection open would hold up the
  // join.
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  long bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the accepting thread and read by the test, hence atomic.
  std::atomic<int> accepted_{0};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

// The port sits at the same offset in the IPv4 and IPv6 address structs, so one cast serves both.
// A failed lookup gives -1, which matches no real port.
int PeerPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Every connection meets the check once it is connected and before a byte of the request: a
// refused one ends the transfer with the check's text and the listener gets nothing, the first
// request and a redirect's next hop alike; the fetch bridge, the HTTP plugin and the WebSocket
// plugin all go through it.
TEST(CtxHttpTransfer, ConnectionCheckComesBeforeAnyByteIsSent) {
  CountingListener stranger;
  Seen seen;
  SoupServerMessage* streaming = nullptr;
  auto routes = Routes(seen, &streaming);
  const std::string away = "http://127.0.0.1:" + std::to_string(stranger.port()) + "/secret";
  // A 307 keeps the method and the body, unlike the 302 of /redirect, so following it would send
  // the POST body on to the stranger.
  routes["/away"] = [away](SoupServerMessage* m) {
    soup_server_message_set_redirect(m, 307, away.c_str());
  };
  TestServer server(std::move(routes));
  std::mutex mu;
  std::vector<int> checked;  // guarded by mu
  SetConnectionCheck([&](int fd) -> Status {
    const int port = PeerPort(fd);
    std::lock_guard lock(mu);
    // Recorded before the verdict, so refused and admitted connections both end up in the list.
    checked.push_back(port);
    if (port == stranger.port()) return Error("not yours: " + std::to_string(port));
    return Ok();
  });
  struct Row {
    const char* name;
    std::string url;
    std::string method;
  };
  // The first two rows meet the stranger directly. The third connects to the test server, passes
  // the check there, and is refused only when the redirect opens its second connection.
  const Row rows[] = {
      {"a GET", away, "GET"},
      {"a POST with its body", away, "POST"},
      {"a redirect's next hop", server.base() + "/away", "POST"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest req;
    req.url = row.url;
    req.method = row.method;
    req.body = "the user's key";
    req.headers = {{"Content-Type", "text/plain"}};
    // The handle from Start is a temporary that ends with this statement, so the outcome is kept
    // in a variable of its own.
    auto head = HttpTransfer::Start(req)->Head();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().what(), "not yours: " + std::to_string(stranger.port()));
  }
  auto plugin = MakeCorsFetchPlugin();
  auto bridged = Call(*plugin, "cors_request",
                      {{"request",
                        {{"requestId", 1},
                         {"method", "PATCH"},
                         {"url", away},
                         {"data", Base64("the user's key")}}}},
                      Granted{});
  EXPECT_FALSE(bridged.ok);
  ASSERT_TRUE(bridged.value.is_string());
  // The bridge hands on the check's text unchanged, with no prefix, and so does the WebSocket
  // plugin below.
  EXPECT_EQ(bridged.value.as_string(), "not yours: " + std::to_string(stranger.port()));
  // A WebSocket of the page's plugin meets the same check before its handshake.
  auto sockets = MakeWebSocketPlugin();
  auto ws = Call(*sockets, "connect",
                 {{"url", "ws://127.0.0.1:" + std::to_string(stranger.port()) + "/watch"}});
  EXPECT_FALSE(ws.ok);
  ASSERT_TRUE(ws.value.is_string());
  EXPECT_EQ(ws.value.as_string(), "not yours: " + std::to_string(stranger.port()));
  // What passes the check is asked as before.
  HttpRequest fine;
  fine.url = server.base() + "/echo";
  auto head = HttpTransfer::Start(fine)->Head();
  ASSERT_TRUE(head) << head.error().what();
  EXPECT_EQ(head->status, 201);
  // The check refers to this test's locals and must be uninstalled before they go out of scope.
  SetConnectionCheck(nullptr);
  {
    std::lock_guard lock(mu);
    // Shows that connections which succeed are put to the check as well, not just those it
    // refuses.
    EXPECT_NE(std::find(checked.begin(), checked.end(), server.port()), checked.end());
  }
  // The bytes are asserted, not the accepted count: the check runs on a socket that is already
  // connected, so the listener may well have accepted it.
  EXPECT_EQ(stranger.bytes(), 0) << "a refused connection carried bytes";
}

// The environment's proxy carries nothing meant for this machine's loopback, in any spelling of
// it: a proxy cannot reach the companions there, and the connection check would meet only the
// proxy's socket, so a proxy of another account would get the whole request. Other hosts still
// go through it.
TEST(CtxHttpTransfer, LoopbackIsNeverReachedThroughTheEnvironmentsProxy) {
  CountingListener proxy;
  CountingListener stranger;
  // Both spellings of the variable are set below, since programs differ in which one they read.
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  SetConnectionCheck([&](int fd) -> Status {
    if (PeerPort(fd) == stranger.port()) return Error("not yours");
    return Ok();
  });
  const std::string port = std::to_string(stranger.port());
  // Seven ways to write loopback: the dotted address, the name, the short form 127.1, a
  // hexadecimal first part, the whole address as one number (127 * 2^24 + 1 = 2130706433), the
  // IPv4-mapped IPv6 address and a name under localhost.
  for (const std::string host : {"127.0.0.1", "localhost", "127.1", "0x7f.0.0.1", "2130706433",
                                 "[::ffff:127.0.0.1]", "app.localhost"}) {
    SCOPED_TRACE(host);
    HttpRequest req;
    req.url = "http://" + host + ":" + port + "/orchestrator/api/config";
    req.method = "PATCH";
    req.body = "the user's key";
    req.connect_timeout = std::chrono::milliseconds(1000);
    // Failure is expected whether the check refuses the connection or the host cannot be reached,
    // so this alone does not tell the route taken. The counters after the loop do.
    EXPECT_FALSE(HttpTransfer::Start(req)->Head());
  }
  auto sockets = MakeWebSocketPlugin();
  EXPECT_FALSE(Call(*sockets, "connect", {{"url", "ws://127.0.0.1:" + port + "/watch"}}).ok);
  EXPECT_EQ(proxy.accepted(), 0) << "a request for loopback went to the proxy";
  EXPECT_EQ(stranger.bytes(), 0);
  // A host of elsewhere is asked through the proxy as before (it is never resolved here).
  HttpRequest away;
  away.url = "http://cluster.example.invalid/";
  away.connect_timeout = std::chrono::milliseconds(1000);
  EXPECT_FALSE(HttpTransfer::Start(away)->Head());
  // The peer is the proxy here, so the check lets the connection pass. The step from 0 to 1 also
  // shows that the proxy setting was in force, and so that the zero above means something.
  EXPECT_EQ(proxy.accepted(), 1);
  SetConnectionCheck(nullptr);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

// A request that finds nothing listening says it in the application's words, with the host and
// port its URL names; other failures keep the transport's text.
TEST(CtxHttpTransfer, ARequestThatNeverConnectedTakesTheApplicationsWords) {
  int closed = 0;
  {
    // Opening and closing a listener yields a port number that was free a moment ago, so the
    // request should find nobody there.
    CountingListener gone;
    closed = gone.port();
  }
  std::vector<std::string> asked;
  // The returned text replaces the transfer's error. The transport's own text is passed in and
  // appended here, so both can be seen in the result.
  SetConnectFailureText([&](const std::string& host, int port, const std::string& error) {
    asked.push_back(host + " " + std::to_string(port));
    return "nothing runs there: " + error;
  });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(closed) + "/ping";
  auto head = HttpTransfer::Start(req)->Head();
  SetConnectFailureText(nullptr);
  ASSERT_FALSE(head);
  // rfind with position 0 matches only at the start, so this is a prefix test. What follows is the
  // transport's wording and is left open.
  EXPECT_EQ(head.error().what().rfind("nothing runs there: ", 0), 0u) << head.error().what();
  // Comparing the whole list also checks that the text was asked for exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1 " + std::to_string(closed)});
}

TEST(CtxHttpPlugin, StreamedBodyAndScope) {
  Seen seen;
  SoupServerMessage* streaming = nullptr;
  TestServer server(Routes(seen, &streaming));
  auto plugin = MakeHttpPlugin();
  Granted g;
  g.has_command_scope = true;
  g.command_scope.allow.push_back(json::object{{"url", server.base() + "/*"}});

  // The same server and path as the scope allows, but with the host written as 127.0.0.1. The
  // refusal shows that the scope goes by the URL as written, not by where it leads.
  const std::string outside = "http://127.0.0.1:" + std::to_string(server.port()) + "/stream";
  auto refused =
      Call(*plugin, "fetch", {{"clientConfig", {{"method", "GET"}, {"url", outside}}}}, g);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.as_string(), "url not allowed on the configured scope: " + outside);

  auto rid = Call(*plugin, "fetch",
                  {{"clientConfig",
                    {{"method", "GET"},
                     {"url", server.base() + "/stream"},
                     {"headers", json::array{}},
                     {"data", nullptr}}}},
                  g);
  ASSERT_TRUE(rid.ok) << json::serialize(rid.value);
  // A fetch takes three steps: "fetch" returns an id for the request, "fetch_send" trades it for
  // the head and a second id, and "fetch_read_body" takes that second id until done is true.
  auto sent = Call(*plugin, "fetch_send", {{"rid", rid.value}}, g);
  ASSERT_TRUE(sent.ok) << json::serialize(sent.value);
  EXPECT_EQ(sent.value.at("status").as_int64(), 200);
  auto body_rid = sent.value.at("rid");

  // The head and the first piece arrive while the server still holds the rest back.
  auto first = Call(*plugin, "fetch_read_body", {{"rid", body_rid}}, g);
  ASSERT_TRUE(first.ok) << json::serialize(first.value);
  EXPECT_EQ(Decoded(first.value.at("data")), "first");
  EXPECT_FALSE(first.value.at("done").as_bool());

  // The open response belongs to the server, so the rest is handed over through Post. The unpause
  // is needed because libsoup stops writing once it has run out of chunks.
  server.Post([&streaming] {
    SoupMessageBody* b = soup_server_message_get_response_body(streaming);
    soup_message_body_append(b, SOUP_MEMORY_COPY, "second", 6);
    soup_message_body_complete(b);
    soup_server_message_unpause(streaming);
  });
  std::string rest;
  // The text and the end mark may come in one piece or in several, so up to ten reads are joined
  // before comparing.
  for (int i = 0; i < 10; ++i) {
    auto piece = Call(*plugin, "fetch_read_body", {{"rid", body_rid}}, g);
    ASSERT_TRUE(piece.ok) << json::serialize(piece.value);
    rest += Decoded(piece.value.at("data"));
    if (piece.value.at("done").as_bool()) break;
  }
  EXPECT_EQ(rest, "second");
  auto gone = Call(*plugin, "fetch_read_body", {{"rid", body_rid}}, g);
  EXPECT_FALSE(gone.ok);  // the body ended and its resource is gone

  // Another page cannot reach this page's resources.
  auto rid2 = Call(*plugin, "fetch", {{"clientConfig", {{"url", server.base() + "/empty"}}}}, g);
  ASSERT_TRUE(rid2.ok);
  auto foreign = Call(*plugin, "fetch_send", {{"rid", rid2.value}}, g, "main", "other-view");
  EXPECT_FALSE(foreign.ok);
  // The cancel succeeds, so the refused attempt from the other view did not use up the request.
  // After it the id is gone, and sending fails even for the page that owned it.
  EXPECT_TRUE(Call(*plugin, "fetch_cancel", {{"rid", rid2.value}}, g).ok);
  EXPECT_FALSE(Call(*plugin, "fetch_send", {{"rid", rid2.value}}, g).ok);
}

}  // namespace
}  // namespace zx::desktop
