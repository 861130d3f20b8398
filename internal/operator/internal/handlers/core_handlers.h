#pragma once

#include "pkg/config/config.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// GET "/": 200 {"message": "Welcome to the API server"}.
zx::http::Task<void> HomeHandler(zx::http::Exchange& ex);
// GET "/ping": 200 {"message": "pong"}; the desktop's splash page uses it as liveness check.
zx::http::Task<void> PingHandler(zx::http::Exchange& ex);
// GET <base>/api/v1/status: reads only "in-cluster" and "port".
zx::http::Handler StatusHandler(const config::Config& cfg);

}  // namespace zephranox::handlers
