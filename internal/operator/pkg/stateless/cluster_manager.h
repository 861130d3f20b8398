#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "pkg/kubeconfig/store.h"
#include "zx/base/result.h"
#include "zx/http/exchange.h"

// Header-supplied clusters, and the one place that turns a request into a context key.
namespace zephranox::stateless {

inline constexpr std::chrono::hours ContextCacheTTL{24};
inline constexpr std::chrono::hours ContextUpdateCacheTTL{24};

// The sub-protocol entry that carries a token, and the extension that names a header-supplied
// context.
inline constexpr const char* kTokenProtocolPrefix = "base64url.zephra.authorization.k8s.io.";
inline constexpr const char* kHeaderInfoExtension = "zephra_info";

class ClusterManager {
 public:
  ClusterManager(std::shared_ptr<kubeconfig::ContextStore> store, bool enableDynamicClusters)
      : kubeConfigStore_(std::move(store)), enableDynamicClusters_(enableDynamicClusters) {}

  zx::Result<kubeconfig::ContextPtr> GetContext(const std::string& key) const {
    return kubeConfigStore_->GetContext(key);
  }
  // The key of the request's context. For an upgrade the service's own sub-protocol token is
  // removed from the offered sub-protocols. A failure's text is the answer's (400).
  zx::Result<std::string> GetContextKeyFromRequest(zx::http::Exchange& ex) const;
  zx::Result<std::string> HandleStatelessRequest(zx::http::Exchange& ex,
                                                 const std::string& kubeconfigHeader) const;
  // Files a header-supplied context under `key`; renews it when the same kubeconfig is filed
  // there already, replaces it when a different one is, and refuses a key that holds a context
  // which did not come from a header.
  zx::Status SetKeyInCache(const std::string& key, const kubeconfig::Context& context) const;
  // POST parse-kubeconfig.
  void ParseKubeConfig(zx::http::Exchange& ex) const;

  kubeconfig::ContextStore& store() const { return *kubeConfigStore_; }
  bool enableDynamicClusters() const { return enableDynamicClusters_; }

 private:
  std::shared_ptr<kubeconfig::ContextStore> kubeConfigStore_;
  bool enableDynamicClusters_;
};

std::shared_ptr<ClusterManager> NewClusterManager(std::shared_ptr<kubeconfig::ContextStore> store,
                                                  bool enableDynamicClusters);

zx::Result<kubeconfig::CustomObject> MarshalCustomObject(const boost::json::value& value,
                                                         const std::string& contextName);
// The key for an upgrade: the cluster name followed by the offered token, or `fallback` when
// none is offered. Rewrites the request's sub-protocol header without the token entries.
std::string extractWebSocketContextKey(zx::http::Request& req, const std::string& clusterName,
                                       const std::string& fallback);

}  // namespace zephranox::stateless
