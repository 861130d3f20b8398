#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "pkg/cache/cache.h"
#include "pkg/config/config.h"
#include "pkg/config/paths.h"
#include "pkg/kubeconfig/store.h"
#include "zx/http/middleware.h"
#include "zx/http/router.h"
#include "zx/http/server.h"

namespace zephranox::routes {

// Builds the handlers' shared state and the router with the service's route table, the request
// guard, the request log and recovery. Runs once, before the server accepts requests.
//
// Each later feature binds its own routes here when it is built.
zx::http::Router SetupRouter(std::shared_ptr<kubeconfig::ContextStore> store,
                             std::shared_ptr<cache::Cache<std::any>> cacheSvc, config::Config cfg,
                             config::Paths paths);

// The prefix of the API group: BaseURL followed by "/api/v1".
std::string ApiPrefix(const config::Config& cfg);

// The origin rule of every WebSocket upgrade the service accepts (for
// zx::http::WebSocketOptions::check_origin): no Origin, or the application's own.
std::function<bool(const zx::http::Request&)> WebSocketOriginCheck(bool dev);

// One request log line: "2026/01/31 - 13:04:05 | 200 | 1.234ms | 127.0.0.1 | GET "/ping"".
std::string RequestLogLine(const zx::http::RequestLogEntry& entry);

}  // namespace zephranox::routes
