#pragma once

#include "zx/http/router.h"

namespace zephranox::handlers {

// Every method on P/clusters/:clusterName/*path: the request goes to the API server of the
// chosen context and its answer comes back unchanged.
zx::http::Handler ProxyHandler(bool dev);

// POST P/parse-kubeconfig.
zx::http::Task<void> ParseKubeConfigHandler(zx::http::Exchange& ex);

}  // namespace zephranox::handlers
