#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/feature/component.h"
#include "pkg/cache/cache.h"
#include "pkg/config/config.h"
#include "pkg/config/paths.h"
#include "pkg/kubeconfig/store.h"
#include "zx/http/middleware.h"
#include "zx/http/router.h"
#include "zx/http/server.h"

namespace zephranox::routes {

// The Content-Security-Policy of every answer, and of the proxy route's answers: a relayed
// page's scripts run, in an opaque origin.
inline constexpr std::string_view kAnswerPolicy = "sandbox";
inline constexpr std::string_view kRelayedPagePolicy = "sandbox allow-scripts";

// The service's features in start order, which is also the order of their routes. A new feature
// adds its component here.
feature::Components Features(const feature::Context& ctx);

// The router: the answer headers, the request guard, the request log and recovery, the root routes,
// then each feature's routes in list order under the API group. Runs once, before the server
// accepts requests; the routes keep their features alive. In dev mode the route table is printed.
zx::http::Router SetupRouter(const config::Config& cfg, const feature::Components& features);

// Makes a listener of the service serve only its own account (and root): every other
// account's connection is answered 403 before any request is read, and logged once with the
// peer's uid, or with the reason its account could not be found.
void OwnerOnly(zx::http::ServerOptions& options);

// The prefix of the API group: BaseURL followed by "/api/v1".
std::string ApiPrefix(const config::Config& cfg);

// The origin rule of every WebSocket upgrade the service accepts (for
// zx::http::WebSocketOptions::check_origin): no Origin, the application's own, or the
// service's own address in any form it listens on (local client libraries; the request guard
// has judged it already).
std::function<bool(const zx::http::Request&)> WebSocketOriginCheck(bool dev,
                                                                   std::string listen_addr = {});

// One request log line: "2026/01/31 - 13:04:05 | 200 | 1.234ms | 127.0.0.1 | GET "/ping"".
std::string RequestLogLine(const zx::http::RequestLogEntry& entry);

}  // namespace zephranox::routes
