#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "pkg/kubeconfig/store.h"
#include "zx/http/router.h"

namespace zephranox::routes {

// The listing record of one context filed under `key`; a context read from no file is listed as
// coming from `defaultKubeconfig`.
boost::json::object SimplifiedContext(const std::string& key, const kubeconfig::Context& context,
                                      const std::string& defaultKubeconfig);

// GET "/contexts": every context, sorted by key.
zx::http::Handler HandleGetContexts(std::shared_ptr<kubeconfig::ContextStore> store,
                                    std::string defaultKubeconfig);
// GET "/contexts/:name".
zx::http::Handler HandleGetContextByName(std::shared_ptr<kubeconfig::ContextStore> store,
                                         std::string defaultKubeconfig);

}  // namespace zephranox::routes
