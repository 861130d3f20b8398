#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/feature/component.h"
#include "pkg/multiplexer/multiplexer.h"
#include "zx/http/request.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The WebSocket multiplexer on "/ws", "/wsMultiplexer", P/socket/clusters/:clusterName/ws and
// P/socket/clusters/:clusterName/watch (the path's cluster is not read: every message names its
// own).
class MultiplexerHandler : public feature::Component {
 public:
  explicit MultiplexerHandler(const feature::Context& ctx);
  // Tests hand in their own multiplexer.
  MultiplexerHandler(std::shared_ptr<multiplexer::Multiplexer> mux, bool dev)
      : wsMultiplexer_(std::move(mux)), dev_(dev) {}

  zx::http::Task<void> WebSocketHandler(zx::http::Exchange& ex);

  void Stop() override { wsMultiplexer_->Stop(); }
  void RootRoutes(zx::http::RouteGroup& root) override;
  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<multiplexer::Multiplexer> wsMultiplexer_;
  bool dev_;
  std::string listen_addr_;  // the configured "listen-addr", also a form of the own address
};

// The token for a cluster from a request: the cookie "zephranox_token_<cluster>", else an
// "Authorization: Bearer" header, else "X-Auth-Token".
zx::Result<std::string> GetTokenFromCookie(const zx::http::Request& req,
                                           const std::string& clusterId);
// An "Authorization: Bearer" header, else "X-Auth-Token".
zx::Result<std::string> GetTokenFromHeaders(const zx::http::Request& req);

}  // namespace zephranox::handlers
