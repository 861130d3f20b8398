/*
 * Upgrades requests to WebSockets and feeds their messages to one shared multiplexer, with a
 * session for each socket. WebSocketHandler opens the session with a token lookup bound to the
 * upgrade request, then reads, decodes and handles messages in turn until a read or a decode
 * fails, and cleans up. The lookup tries the cluster's own cookie first, then a bearer token, then
 * X-Auth-Token.
 */
#include "internal/handlers/multiplexer_handler.h"

#include "internal/routes/routes.h"
#include "pkg/logger/logger.h"
#include "zx/base/split.h"
#include "zx/http/websocket.h"

namespace zephranox::handlers {
namespace {

using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

// The cluster id is appended to this, so each cluster has its own cookie: "dev" is looked up as
// "zephranox_token_dev".
constexpr const char* kTokenCookiePrefix = "zephranox_token_";

// A client socket as the multiplexer writes to it: the socket's own queue keeps frames in order.
class ClientSocket : public multiplexer::WSConnLock {
 public:
  explicit ClientSocket(std::shared_ptr<zx::http::WebSocket> ws) : ws_(std::move(ws)) {}
  zx::Status WriteText(std::string text) override { return ws_->SendText(std::move(text)); }

 private:
  // Shared with the read loop, so the multiplexer can still hold a valid socket object after that
  // loop has ended.
  std::shared_ptr<zx::http::WebSocket> ws_;
};

// 1000 is a normal close, 1001 a peer going away, and 1005 a close frame that had no code.
bool QuietClose(std::uint16_t code) { return code == 1000 || code == 1001 || code == 1005; }

// "Bearer " is 7 characters long, so "Bearer abc" gives "abc".
std::optional<std::string> Bearer(const zx::http::Request& req) {
  auto auth = req.headers.Get("Authorization");
  if (auth && auth->starts_with("Bearer ")) return std::string(auth->substr(7));
  return std::nullopt;
}

}  // namespace

zx::Result<std::string> GetTokenFromCookie(const zx::http::Request& req,
                                           const std::string& clusterId) {
  const std::string name = kTokenCookiePrefix + clusterId;
  for (const auto& header : req.headers.GetAll("Cookie")) {
    // "a=1; zephranox_token_dev=xyz" splits into "a=1" and " zephranox_token_dev=xyz", hence the
    // stripping of leading spaces before names are compared.
    for (const auto& part : zx::SplitOn(header, ';')) {
      std::string_view p = part;
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      // Only the first '=' separates name and value, so a token ending in "==" stays whole.
      auto eq = p.find('=');
      if (eq == std::string_view::npos || p.substr(0, eq) != name) continue;
      std::string value(p.substr(eq + 1));
      // An empty cookie counts as no token. It ends the search of this header only; further Cookie
      // headers and then the other sources are still tried.
      if (value.empty()) break;
      Log(LevelInfo, {{"cluster", clusterId}}, nullptr, "token found in cookie");
      return value;
    }
  }
  if (auto bearer = Bearer(req)) {
    Log(LevelInfo, {{"cluster", clusterId}}, nullptr, "token found in authorization header");
    return *bearer;
  }
  if (auto x = req.headers.Get("X-Auth-Token"); x && !x->empty()) {
    Log(LevelInfo, {{"cluster", clusterId}}, nullptr, "token found in X-Auth-Token header");
    return std::string(*x);
  }
  return zx::Error("no authentication token found for cluster " + clusterId);
}

zx::Result<std::string> GetTokenFromHeaders(const zx::http::Request& req) {
  if (auto bearer = Bearer(req)) return *bearer;
  if (auto x = req.headers.Get("X-Auth-Token"); x && !x->empty()) return std::string(*x);
  return zx::Error("no authentication token found in headers");
}

MultiplexerHandler::MultiplexerHandler(const feature::Context& ctx)
    : wsMultiplexer_(
          std::make_shared<multiplexer::Multiplexer>(multiplexer::NewStoreDialer(ctx.store))),
      dev_(ctx.config.DevMode),
      listen_addr_(ctx.config.ListenAddr) {}

zx::http::Task<void> MultiplexerHandler::WebSocketHandler(zx::http::Exchange& ex) {
  zx::http::WebSocketOptions options;
  options.check_origin = routes::WebSocketOriginCheck(dev_, listen_addr_);
  auto ws = co_await zx::http::AcceptWebSocket(ex, std::move(options));
  if (!ws) {
    Log(LevelError, {}, ws.error(), "upgrading connection");
    co_return;
  }
  // The upgrade request's headers, for the token of messages that carry none.
  auto request = std::make_shared<zx::http::Request>(ex.request());
  // Holds its own share of the copied request, so the session can ask for tokens without depending
  // on the exchange.
  auto tokens = [request](const std::string& clusterId) -> std::optional<std::string> {
    if (auto t = GetTokenFromCookie(*request, clusterId)) return *t;
    if (auto t = GetTokenFromHeaders(*request)) return *t;
    return std::nullopt;
  };
  auto session = wsMultiplexer_->OpenSession(std::make_shared<ClientSocket>(*ws), tokens);
  for (;;) {
    auto frame = co_await (*ws)->Read();
    if (!frame) {
      // 1006 means the connection dropped without a close frame. It is as ordinary as the quiet
      // codes and not logged, but every failed read ends the loop.
      const bool closed = frame.error().code() == zx::ErrorCode::kClosed;
      if (!(closed && (QuietClose((*ws)->close_code()) || (*ws)->close_code() == 1006)))
        Log(LevelError, {}, frame.error(), "reading client message");
      break;
    }
    auto m = multiplexer::DecodeMessage(frame->data);
    if (!m) {
      Log(LevelError, {}, m.error(), "unmarshaling client message");
      // A message that cannot be decoded ends the whole session; it is not skipped.
      break;
    }
    // Awaited before the next read, so one client's messages are handled in the order they came.
    co_await wsMultiplexer_->HandleMessage(session, std::move(*m));
  }
  // Both ways out of the loop break to this point; returning from inside it would skip the
  // cleanup.
  wsMultiplexer_->cleanupClientConnections(*session);
  // The client may be gone already; a close that fails then has no one to tell.
  (void)(*ws)->Close();
}

void MultiplexerHandler::RootRoutes(zx::http::RouteGroup& root) {
  root.Get("/ws", Bind(&MultiplexerHandler::WebSocketHandler));
  root.Get("/wsMultiplexer", Bind(&MultiplexerHandler::WebSocketHandler));
}

// These paths open the same kind of session as the root ones: the handler reads no path parameter,
// :clusterName included.
void MultiplexerHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/socket/clusters/:clusterName/ws", Bind(&MultiplexerHandler::WebSocketHandler));
  api.Get("/socket/clusters/:clusterName/watch", Bind(&MultiplexerHandler::WebSocketHandler));
}

}  // namespace zephranox::handlers
