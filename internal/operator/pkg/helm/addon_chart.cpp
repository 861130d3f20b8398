/*
 * Installs, finds and removes one chart-based add-on, reading its settings through the environment
 * reader at each call, with the chart's defaults as fallback. CheckAddonSettings and
 * DecodeAddonOperation prepare a request; AddonManager carries it out through a shared
 * AddonClient. Removal builds on the lookup: UninstallRelease asks FindRelease first and goes on
 * only when the release is deployed.
 */
#include "pkg/helm/addon_chart.h"

#include "pkg/helm/requests.h"

namespace zephranox::helm {

namespace json = boost::json;

namespace {

std::string Setting(const config::EnvReader& env, const AddonChart& chart, const char* key,
                    const std::string& fallback) {
  return env.GetOr(chart.env_prefix + key, fallback);
}

}  // namespace

// Stops at the first setting that fails: address, then release name, then namespace. The empty
// fallback for the namespace means "not configured", and the chart's default namespace is then not
// checked.
zx::Status CheckAddonSettings(const AddonChart& chart, const config::EnvReader& env) {
  const std::string url = Setting(env, chart, "_REPO_URL", chart.default_repo_url);
  if (auto s = CheckRepoURL(chart.env_prefix + "_REPO_URL", url); !s) return s;
  if (auto s = CheckReleaseName(Setting(env, chart, "_RELEASE_NAME", chart.default_release)); !s)
    return s;
  if (const std::string ns = Setting(env, chart, "_NAMESPACE", ""); !ns.empty())
    return CheckNamespace(ns);
  return zx::Ok();
}

// A member of the wrong type counts as absent rather than as an error: {"namespace": 5, "values":
// {}} gives an empty namespace and a present, empty values object.
AddonOperationData DecodeAddonOperation(const json::object& data) {
  AddonOperationData out;
  if (auto it = data.find("namespace"); it != data.end() && it->value().is_string())
    out.ns = std::string(it->value().get_string());
  if (auto it = data.find("values"); it != data.end() && it->value().is_object())
    out.values = it->value().get_object();
  return out;
}

// A missing cluster or kube context leaves its part empty but keeps the separator, so the parts
// hold their places: context dev with no cluster and user admin gives "dev\n\nadmin".
std::string AddonManager::StatusKey() const {
  if (!context_) return "";
  std::string key = context_->Name;
  key += '\n';
  if (context_->Cluster) key += context_->Cluster->server;
  key += '\n';
  if (context_->KubeContext) key += context_->KubeContext->user;
  return key;
}

AddonManager::AddonManager(AddonChart chart, kubeconfig::ContextPtr context,
                           std::shared_ptr<const zx::kube::RestClient> client,
                           std::shared_ptr<AddonClient> addons, config::EnvReader env)
    : chart_(std::move(chart)),
      context_(std::move(context)),
      client_(std::move(client)),
      addons_(std::move(addons)),
      env_(std::move(env)) {}

std::string AddonManager::NamespaceOr(const std::string& ns) const {
  if (!ns.empty()) return ns;
  return Setting(env_, chart_, "_NAMESPACE", chart_.default_namespace);
}

std::string AddonManager::ReleaseName() const {
  return Setting(env_, chart_, "_RELEASE_NAME", chart_.default_release);
}

zx::Status AddonManager::Install(const std::string& ns_arg,
                                 const std::optional<json::object>& values) {
  const std::string ns = NamespaceOr(ns_arg);
  const std::string repo = Setting(env_, chart_, "_REPO_NAME", chart_.default_repo_name);
  const std::string url = Setting(env_, chart_, "_REPO_URL", chart_.default_repo_url);
  const std::string repo_failed = "failed to add " + chart_.name + " helm repo";
  if (auto s = CheckRepoURL(chart_.env_prefix + "_REPO_URL", url); !s)
    return zx::Error(repo_failed, s.error()).WithCodeOf(s.error());
  if (auto s = addons_->AddRepositoryNow(repo, url); !s) return zx::Error(repo_failed, s.error());
  AddonInstall install;
  install.release = ReleaseName();
  install.ns = ns;
  install.chart = repo + "/" + chart_.chart;
  install.version = Setting(env_, chart_, "_CHART_VERSION", chart_.default_version);
  // Absent values leave the text empty, which selects the chart's defaults; a present but empty
  // object is passed on as "{}".
  if (values) install.values = ValuesYaml(*values);
  install.create_namespace = true;
  install.timeout = chart_.timeout;
  if (auto s = addons_->InstallOrUpgradeNow(*context_, install); !s)
    return zx::Error("failed to install/upgrade " + chart_.name, s.error());
  return zx::Ok();
}

zx::Task<zx::Result<AddonRelease>> AddonManager::FindRelease(std::string ns) {
  auto deployed = co_await addons_->Deployed(client_, "");
  if (!deployed) co_return zx::Error("failed to list helm releases", deployed.error());
  const std::string release = ReleaseName();
  const std::string preferred = NamespaceOr("");
  AddonRelease out;
  // Each match overwrites the one before, and only a match in the configured namespace ends the
  // search. Without such a match the last one listed wins.
  for (const auto& r : *deployed) {
    if (r.name != release || (!ns.empty() && r.ns != ns)) continue;
    out.found = true;
    out.ns = r.ns;
    out.time = std::chrono::system_clock::time_point(std::chrono::seconds(r.last_deployed));
    if (r.ns == preferred) break;
  }
  co_return out;
}

zx::Task<zx::Result<bool>> AddonManager::UninstallRelease(std::string ns_arg) {
  // Resolved before the lookup, because FindRelease takes an empty namespace as "any" and could
  // then report a release that lives elsewhere.
  const std::string ns = NamespaceOr(ns_arg);
  auto found = co_await FindRelease(ns);
  if (!found)
    co_return zx::Error("failed to check " + chart_.name + " installation", found.error());
  if (!found->found) co_return false;
  auto s = co_await addons_->Uninstall(context_, ReleaseName(), ns);
  if (!s) co_return zx::Error("failed to uninstall " + chart_.name, s.error());
  co_return true;
}

}  // namespace zephranox::helm
