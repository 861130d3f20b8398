#pragma once

#include <memory>
#include <string>

#include "pkg/config/paths.h"
#include "pkg/kubeconfig/store.h"
#include "zx/base/result.h"
#include "zx/http/router.h"

// The context delete and rename routes of the "/kubeconfig" group.
namespace zephranox::handlers {

// System contexts come from the main kubeconfig (any source but 2), imported ones from uploads,
// external paths and request headers (source 2).
enum class ContextSource { SystemContext = 0, ImportedContext = 1 };

// DELETE "/contexts/:name", with the optional body {"allowSystemKubeconfigDeletion": bool}.
zx::http::Handler DeleteContextHandler(std::shared_ptr<kubeconfig::ContextStore> store,
                                       config::Paths paths);
// PATCH "/contexts/:name", with the body {"name": new name}.
zx::http::Handler RenameContextHandler(std::shared_ptr<kubeconfig::ContextStore> store,
                                       config::Paths paths);

// The rules for a new name; the first that fails gives the error.
zx::Status validateNewContextName(const std::string& name, const kubeconfig::ContextStore& store);

}  // namespace zephranox::handlers
