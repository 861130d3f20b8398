#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "zx/base/result.h"
#include "zx/http/exchange.h"
#include "zx/http/proxy/reverse_proxy.h"
#include "zx/http/task.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/rest_config.h"

// Kubeconfig contexts: one usable cluster each, how they load from files, and the store.
namespace zephranox::kubeconfig {

// Where a context came from.
inline constexpr int KubeConfig = 1;      // the main kubeconfig file or list
inline constexpr int DynamicCluster = 2;  // external paths, uploads, header-supplied kubeconfigs
inline constexpr int InCluster = 4;       // declared; nothing produces it

// The context extension that gives a context a custom store key.
inline constexpr const char* kInfoExtension = "zephranox_info";

// The content of the custom-name extension.
struct CustomObject {
  std::string apiVersion;
  std::string kind;
  boost::json::value metadata;
  std::string CustomName;
};

// Reads an extension value as a CustomObject.
zx::Result<CustomObject> DecodeCustomObject(const boost::json::value& extension);

// "/" becomes "--", then " " becomes "__"; nothing else changes.
std::string makeDNSFriendly(const std::string& name);

// One kubeconfig context with the cluster and user records it names. A stored Context is never
// changed; only its proxy is built on first use (under proxy_mu_).
class Context {
 public:
  Context() = default;
  // A copy carries the same records and no proxy.
  Context(const Context& other);
  Context& operator=(const Context& other);

  std::string Name;  // DNS-friendly
  std::optional<zx::kube::ContextEntry> KubeContext;
  std::optional<zx::kube::Cluster> Cluster;
  std::optional<zx::kube::AuthInfo> AuthInfo;
  int Source = 0;
  bool Internal = false;
  std::string Error;
  // The kubeconfig file the context was read from ("" when it came from no file) and its name
  // as written there.
  std::string OriginFile;
  std::string OriginalName;
  // Header-supplied contexts: the SHA-256 of the kubeconfig that was sent (hex).
  std::string HeaderDigest;

  // The in-memory kubeconfig of this context alone, with Name selected; none when the record
  // is empty.
  std::optional<zx::kube::Kubeconfig> ClientConfig() const;
  zx::Result<zx::kube::RestConfig> RESTConfig() const;
  zx::Result<std::shared_ptr<zx::kube::RestClient>> ClientSetWithToken(
      boost::asio::any_io_executor executor, const std::string& token) const;

  // Builds the reverse proxy when it is not built yet.
  zx::Status SetupProxy() const;
  // Drops the proxy and its cluster connections (at shutdown: their sockets belong to the
  // listeners' I/O contexts, which go before the contexts do).
  void CloseProxy() const;
  // Serves the exchange (whose request path is already the API path) through the proxy;
  // `mount` is the client's path in front of it, where the upstream's redirects are made to lead.
  // An error means nothing was written: the proxy cannot be built, or the request's TLS
  // settings or credentials cannot be had.
  zx::http::Task<zx::Status> ProxyRequest(zx::http::Exchange& ex, std::string mount = {}) const;

  std::string SourceStr() const;

  // The key the store files this context under: the custom name of its zephranox_info
  // extension, else Name.
  zx::Result<std::string> StoreKey() const;

 private:
  mutable std::mutex proxy_mu_;  // guards proxy_
  mutable std::shared_ptr<zx::http::proxy::ReverseProxy> proxy_;
};

std::string SourceStr(int source);

// The loaded single-context kubeconfig turned into a Context.
zx::Result<Context> convertToContext(const std::string& contextName,
                                     const zx::kube::Kubeconfig& loaded, int source,
                                     bool skipProxySetup);

}  // namespace zephranox::kubeconfig
