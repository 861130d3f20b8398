#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pkg/kubeconfig/store.h"
#include "zx/base/result.h"

// Header-supplied clusters, and the one place that turns a request into a context key.
namespace zephranox::stateless {

inline constexpr std::chrono::hours ContextCacheTTL{24};
inline constexpr std::chrono::hours ContextUpdateCacheTTL{24};

// The sub-protocol entry that carries a token, and the extension that names a header-supplied
// context.
inline constexpr const char* kTokenProtocolPrefix = "base64url.zephra.authorization.k8s.io.";
inline constexpr const char* kHeaderInfoExtension = "zephra_info";

// What the cluster manager reads of a request for a cluster.
struct ClusterRequest {
  std::string kubeconfig;  // the KUBECONFIG header: a base64 kubeconfig
  std::string userID;      // the X-USER-ID header
  bool upgrade = false;    // "Upgrade: websocket"
  // The offered sub-protocols (Sec-WebSocket-Protocol), none when the header is absent. The
  // service's own token entries are taken out of it for an upgrade; none left means the header
  // goes.
  std::optional<std::string> subProtocols;
};

class ClusterManager {
 public:
  ClusterManager(std::shared_ptr<kubeconfig::ContextStore> store, bool enableDynamicClusters)
      : kubeConfigStore_(std::move(store)), enableDynamicClusters_(enableDynamicClusters) {}

  zx::Result<kubeconfig::ContextPtr> GetContext(const std::string& key) const {
    return kubeConfigStore_->GetContext(key);
  }
  // The key of the context of a request for the cluster `clusterName`. For an upgrade the
  // service's own sub-protocol token is removed from the offered sub-protocols. A failure's text
  // is the answer's (400).
  zx::Result<std::string> GetContextKeyFromRequest(ClusterRequest& req,
                                                   const std::string& clusterName) const;
  zx::Result<std::string> HandleStatelessRequest(const ClusterRequest& req,
                                                 const std::string& clusterName,
                                                 const std::string& kubeconfigHeader) const;
  // Files a header-supplied context under `key`; renews it when the same kubeconfig is filed
  // there already, replaces it when a different one is, and refuses a key that holds a context
  // which did not come from a header.
  zx::Status SetKeyInCache(const std::string& key, const kubeconfig::Context& context) const;
  // The reply of parse-kubeconfig for the request body `body`: the contexts of the base64
  // kubeconfigs it lists. Fails with kInvalidArgument when the body is no JSON object or its
  // "kubeconfigs" is neither a list nor null.
  zx::Result<boost::json::object> ParseKubeConfig(std::string_view body) const;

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
// none is offered. Rewrites the offered sub-protocols without the token entries (none when no
// entry is left).
std::string extractWebSocketContextKey(std::optional<std::string>& subProtocols,
                                       const std::string& clusterName, const std::string& fallback);

}  // namespace zephranox::stateless
