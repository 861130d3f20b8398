#pragma once

#include <memory>
#include <string>

#include "pkg/kubeconfig/store.h"
#include "zx/base/result.h"

// The rules of the context delete and rename routes (KubeconfigHandler).
namespace zephranox::handlers {

// System contexts come from the main kubeconfig (any source but 2), imported ones from uploads,
// external paths and request headers (source 2).
enum class ContextSource { SystemContext = 0, ImportedContext = 1 };

// The rules for a new name; the first that fails gives the error.
zx::Status validateNewContextName(const std::string& name, const kubeconfig::ContextStore& store);

}  // namespace zephranox::handlers
