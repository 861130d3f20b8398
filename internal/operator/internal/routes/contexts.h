#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "pkg/kubeconfig/store.h"
#include "zx/http/router.h"

namespace zephranox::routes {

// The listing record of one context filed under `key`.
boost::json::object SimplifiedContext(const std::string& key, const kubeconfig::Context& context);

// GET "/contexts": every context, sorted by key.
zx::http::Handler HandleGetContexts(std::shared_ptr<kubeconfig::ContextStore> store);
// GET "/contexts/:name".
zx::http::Handler HandleGetContextByName(std::shared_ptr<kubeconfig::ContextStore> store);

}  // namespace zephranox::routes
