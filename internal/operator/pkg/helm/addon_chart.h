#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "pkg/cache/cache.h"
#include "pkg/config/paths.h"
#include "pkg/helm/addon.h"
#include "pkg/kubeconfig/context.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// One monitoring add-on installed from a public chart (Prometheus, OpenCost): what the chart
// is, with each default overridden by an environment variable of the add-on's prefix, and the
// chart work that every such add-on does alike: the repository and the install or upgrade, the
// release lookup, and the release's removal. What differs (what a status reads, what a stack
// installed without helm consists of) stays with each add-on.
//
//   helm::AddonManager chart(kPrometheusChart, context, rest, addons, env);
//   if (auto s = chart.Install("", values); !s) ...   // "failed to install/upgrade prometheus:
//   ..." auto release = co_await chart.FindRelease("");    // any namespace, the configured one
//   first
namespace zephranox::helm {

struct AddonChart {
  // The prefix of the overriding variables: "<prefix>_NAMESPACE", "_RELEASE_NAME",
  // "_REPO_NAME", "_REPO_URL" and "_CHART_VERSION".
  std::string env_prefix;
  // The add-on's word in the error texts ("failed to install/upgrade <name>").
  std::string name;
  std::string default_namespace;
  std::string default_repo_name;
  std::string default_repo_url;
  std::string default_release;
  std::string chart;  // the chart's name in its repository
  std::string default_version;
  // helm's --timeout for the install.
  std::chrono::seconds timeout{600};
};

// The settings of an add-on that reach helm (the repository address, the release name and a
// configured namespace), checked before an install is queued.
zx::Status CheckAddonSettings(const AddonChart& chart, const config::EnvReader& env);

// The deployed release of an add-on.
struct AddonRelease {
  bool found = false;
  std::string ns;
  std::optional<std::chrono::system_clock::time_point> time;
};

// The "namespace" and "values" members of an add-on's install operation.
struct AddonOperationData {
  std::string ns;
  std::optional<boost::json::object> values;
};
AddonOperationData DecodeAddonOperation(const boost::json::object& data);

// How long an add-on's status answer is kept: the screens opened together (the overview's cards,
// the metrics sources) share one look-up of the cluster.
inline constexpr std::chrono::seconds kStatusTtl{30};

// The status answers of one add-on that found it, by AddonManager::StatusKey. An install or a
// removal of the add-on forgets the cluster's answer.
template <typename Stat>
class StatusMemo {
 public:
  std::optional<Stat> Get(const std::string& key) const {
    auto v = cache_->Get(key);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  void Put(const std::string& key, Stat stat) {
    (void)cache_->SetWithTTL(key, std::move(stat), kStatusTtl);
  }
  void Forget(const std::string& key) { (void)cache_->Delete(key); }

 private:
  std::shared_ptr<cache::Cache<Stat>> cache_ = cache::New<Stat>();
};

class AddonManager {
 public:
  AddonManager(AddonChart chart, kubeconfig::ContextPtr context,
               std::shared_ptr<const zx::kube::RestClient> client,
               std::shared_ptr<AddonClient> addons, config::EnvReader env);

  const AddonChart& chart() const { return chart_; }
  const kubeconfig::ContextPtr& context() const { return context_; }
  const std::shared_ptr<const zx::kube::RestClient>& client() const { return client_; }

  // The namespace of install and uninstall: the argument, else <prefix>_NAMESPACE, else the
  // chart's default.
  std::string NamespaceOr(const std::string& ns) const;
  std::string ReleaseName() const;
  // The cluster this manager reads, as a StatusMemo key: the context's name, server and user.
  std::string StatusKey() const;

  // Adds the chart repository (an https address only) and installs or upgrades the release in
  // the namespace, creating it, with `values` (the chart's defaults when absent). Blocking: runs
  // on the caller's thread (a queue worker). Fails with "failed to add <name> helm repo: ..." or
  // "failed to install/upgrade <name>: ...".
  zx::Status Install(const std::string& ns, const std::optional<boost::json::object>& values);

  // The deployed release of the add-on's release name in `ns`, or in any namespace when `ns` is
  // empty, the configured namespace winning over a release of the same name elsewhere. Fails
  // with "failed to list helm releases: ...".
  zx::Task<zx::Result<AddonRelease>> FindRelease(std::string ns);

  // `helm uninstall` of the release when it is deployed in `ns` (the namespace of NamespaceOr):
  // true when it was, false when there was no release to remove. Fails with "failed to check
  // <name> installation: ..." or "failed to uninstall <name>: ...".
  zx::Task<zx::Result<bool>> UninstallRelease(std::string ns);

 private:
  AddonChart chart_;
  kubeconfig::ContextPtr context_;
  std::shared_ptr<const zx::kube::RestClient> client_;
  std::shared_ptr<AddonClient> addons_;
  config::EnvReader env_;
};

}  // namespace zephranox::helm
