/*
 * Turns one kubeconfig context into a record that can serve requests to its cluster.
 * convertToContext fills a Context from a loaded kubeconfig. ClientConfig folds the records back
 * into a one-context kubeconfig and RESTConfig derives connection settings from it; the token
 * client and the reverse proxy both start from those settings. The proxy is built on first use and
 * guarded by proxy_mu_, which is why const methods can build or drop it while other requests run.
 */
#include "pkg/kubeconfig/context.h"

#include <boost/json.hpp>

#include "pkg/kubeconfig/errors.h"
#include "pkg/logger/logger.h"

namespace zephranox::kubeconfig {

using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

namespace {

// Headers of the service's own that never reach a cluster.
const std::vector<std::string> kOwnHeaders = {"KUBECONFIG", "X-USER-ID", "Cookie", "X-Auth-Token"};

}  // namespace

// Lenient about absence, strict about type: a missing or null field leaves its string empty, while
// a number in a string field fails the whole decode. An extension that is itself null is refused.
zx::Result<CustomObject> DecodeCustomObject(const boost::json::value& extension) {
  if (!extension.is_object())
    return zx::Error("json: cannot unmarshal " +
                     std::string(extension.is_array()    ? "array"
                                 : extension.is_string() ? "string"
                                                         : "value") +
                     " into Go value of type CustomObject");
  const auto& o = extension.get_object();
  CustomObject out;
  auto text = [&](const char* key, std::string& into) -> zx::Status {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return zx::Ok();
    if (!v->is_string())
      return zx::Error(std::string("json: cannot unmarshal value into CustomObject field ") + key +
                       " of type string");
    into = std::string(v->get_string());
    return zx::Ok();
  };
  if (auto s = text("apiVersion", out.apiVersion); !s) return s.error();
  if (auto s = text("kind", out.kind); !s) return s.error();
  if (auto s = text("customName", out.CustomName); !s) return s.error();
  // Metadata is copied as it stands, whatever its JSON type.
  if (const auto* m = o.if_contains("metadata")) out.metadata = *m;
  return out;
}

// "my team/a" becomes "my team--a" in the first pass and "my__team--a" in the second. The mapping
// cannot be undone, since "a/b" and "a--b" give the same result, so convertToContext keeps the
// written name in OriginalName.
std::string makeDNSFriendly(const std::string& name) {
  std::string step;
  for (char c : name) {
    if (c == '/')
      step += "--";
    else
      step += c;
  }
  std::string out;
  for (char c : step) {
    if (c == ' ')
      out += "__";
    else
      out += c;
  }
  return out;
}

// Written out by hand because a mutex cannot be copied. A new field must be added both here and in
// operator=, or copies silently lose it. Declaring these two also suppresses the implicit moves,
// so std::move on a Context copies it and leaves the proxy behind.
Context::Context(const Context& other)
    : Name(other.Name),
      KubeContext(other.KubeContext),
      Cluster(other.Cluster),
      AuthInfo(other.AuthInfo),
      Source(other.Source),
      Internal(other.Internal),
      Error(other.Error),
      OriginFile(other.OriginFile),
      OriginalName(other.OriginalName),
      HeaderDigest(other.HeaderDigest) {}

Context& Context::operator=(const Context& other) {
  if (this == &other) return *this;
  Name = other.Name;
  KubeContext = other.KubeContext;
  Cluster = other.Cluster;
  AuthInfo = other.AuthInfo;
  Source = other.Source;
  Internal = other.Internal;
  Error = other.Error;
  OriginFile = other.OriginFile;
  OriginalName = other.OriginalName;
  HeaderDigest = other.HeaderDigest;
  // The old proxy was built from the records just replaced. Dropping it makes the next request
  // build one for the new cluster.
  std::lock_guard lk(proxy_mu_);
  proxy_.reset();
  return *this;
}

std::string SourceStr(int source) {
  // Matches single values only: a combination such as 3, or the default 0, gives "unknown".
  switch (source) {
    case KubeConfig:
      return "kubeconfig";
    case DynamicCluster:
      return "dynamic_cluster";
    case InCluster:
      return "incluster";
    default:
      return "unknown";
  }
}

// The qualification is needed: inside the class the member hides the free function of the same
// name.
std::string Context::SourceStr() const { return kubeconfig::SourceStr(Source); }

// An extension that does not decode is an error, not a reason to fall back to Name; only an absent
// extension or an empty custom name does that. The custom name is returned as written, without
// makeDNSFriendly.
zx::Result<std::string> Context::StoreKey() const {
  if (KubeContext) {
    if (const auto* ext = KubeContext->extensions.if_contains(kInfoExtension)) {
      auto custom = DecodeCustomObject(*ext);
      if (!custom) return custom.error();
      if (!custom->CustomName.empty()) return custom->CustomName;
    }
  }
  return Name;
}

std::optional<zx::kube::Kubeconfig> Context::ClientConfig() const {
  if (Name.empty() && !KubeContext && !Cluster && !AuthInfo) return std::nullopt;
  // Without a context entry the cluster and user names are empty, and both records are filed under
  // "" so that the references still match.
  zx::kube::ContextEntry entry = KubeContext ? *KubeContext : zx::kube::ContextEntry{};
  zx::kube::Kubeconfig cfg;
  cfg.clusters[entry.cluster] = Cluster ? *Cluster : zx::kube::Cluster{};
  cfg.users[entry.user] = AuthInfo ? *AuthInfo : zx::kube::AuthInfo{};
  // Filed under the DNS-friendly Name, not OriginalName: "a/b" is found here as "a--b". RESTConfig
  // selects by the same Name, so the two must agree.
  cfg.contexts[Name] = entry;
  cfg.current_context = Name;
  return cfg;
}

zx::Result<zx::kube::RestConfig> Context::RESTConfig() const {
  auto cfg = ClientConfig();
  if (!cfg) return zx::Error("clientConfig is nil");
  return zx::kube::RestConfigFromKubeconfig(*cfg, Name);
}

zx::Result<std::shared_ptr<zx::kube::RestClient>> Context::ClientSetWithToken(
    boost::asio::any_io_executor executor, const std::string& token) const {
  auto rest = RESTConfig();
  if (!rest) return rest.error();
  // A given token replaces the kubeconfig's token file, exec plugin and password, so that none of
  // them competes with it. An empty token keeps the kubeconfig's own credentials. The change stays
  // in this local copy of the settings.
  if (!token.empty()) {
    rest->bearer_token = token;
    rest->bearer_token_file.clear();
    rest->exec.reset();
    rest->username.clear();
    rest->password.clear();
  }
  return zx::kube::RestClient::Create(std::move(executor), std::move(*rest));
}

void Context::CloseProxy() const {
  std::shared_ptr<zx::http::proxy::ReverseProxy> proxy;
  {
    // Requests already being served hold their own shared_ptr, so the proxy object lives until the
    // last of them lets go. A later ProxyRequest builds a new one.
    std::lock_guard lk(proxy_mu_);
    proxy.swap(proxy_);
  }
  // Shut down here, outside the lock.
}

zx::Status Context::SetupProxy() const {
  // Held for the whole build, so two first requests end up with one proxy: the second waits, then
  // finds it ready. On failure proxy_ stays empty and the next call tries again.
  std::lock_guard lk(proxy_mu_);
  if (proxy_) return zx::Ok();
  const std::string server = Cluster ? Cluster->server : "";
  // The server URL must parse before anything else is done.
  zx::kube::RestConfig probe;
  if (auto s = zx::kube::SetServer(probe, server); !s) return s.error();
  auto rest = RESTConfig();
  if (!rest) return rest.error();
  // A proxy passes the client's own pace on; it does not throttle.
  rest->qps = 0;
  rest->timeout = std::chrono::milliseconds(0);
  zx::http::proxy::Options options;
  options.strip_headers = kOwnHeaders;
  options.log_error = [](const std::string& text) {
    Log(LevelError, {}, text, "http: proxy error");
  };
  auto proxy = zx::http::proxy::ReverseProxy::Create(std::move(*rest), std::move(options));
  if (!proxy) return proxy.error();
  proxy_ = std::move(*proxy);
  Log(LevelInfo, {{"context", Name}, {"clusterURL", server}}, nullptr, "Proxy setup");
  return zx::Ok();
}

zx::http::Task<zx::Status> Context::ProxyRequest(zx::http::Exchange& ex, std::string mount) const {
  std::shared_ptr<zx::http::proxy::ReverseProxy> proxy;
  {
    // The lock is taken only to copy the pointer. SetupProxy locks the same non-recursive mutex,
    // and a lock must not be held across co_await. The copy keeps the proxy alive while the
    // coroutine is suspended.
    std::lock_guard lk(proxy_mu_);
    proxy = proxy_;
  }
  if (!proxy) {
    if (auto s = SetupProxy(); !s) co_return s;
    std::lock_guard lk(proxy_mu_);
    proxy = proxy_;
  }
  // Closed again by a reload in the meantime.
  if (!proxy) co_return zx::Error("the cluster's proxy was closed");
  co_return co_await proxy->Serve(ex, mount);
}

zx::Result<Context> convertToContext(const std::string& contextName,
                                     const zx::kube::Kubeconfig& loaded, int source,
                                     bool skipProxySetup) {
  auto ctx = loaded.contexts.find(contextName);
  if (ctx == loaded.contexts.end())
    return ContextError(contextName, "context not found in loaded config");
  auto cluster = loaded.clusters.find(ctx->second.cluster);
  if (cluster == loaded.clusters.end())
    return ClusterError(ctx->second.cluster, "cluster not found in loaded config");
  Context out;
  out.Name = makeDNSFriendly(contextName);
  out.KubeContext = ctx->second;
  out.Cluster = cluster->second;
  // A missing user record is no error here; AuthInfo just stays empty. ProcessContext is stricter
  // and reports it.
  if (auto user = loaded.users.find(ctx->second.user); user != loaded.users.end())
    out.AuthInfo = user->second;
  out.Source = source;
  out.OriginalName = contextName;
  // Must come after the fields above, because SetupProxy reads Name and the records through
  // RESTConfig.
  if (!skipProxySetup) {
    if (auto s = out.SetupProxy(); !s)
      return ContextError(out.Name, "couldn't setup proxy: " + s.error().what());
  }
  return out;
}

}  // namespace zephranox::kubeconfig
