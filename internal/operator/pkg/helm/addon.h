#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/config/paths.h"
#include "pkg/helm/helm.h"
#include "pkg/kubeconfig/context.h"
#include "zx/base/blocking.h"
#include "zx/helm/release.h"
#include "zx/helm/runner.h"
#include "zx/kube/rest_client.h"

// The Helm client of the add-on managers (metrics server, Prometheus, OpenCost, the security
// operator). It keeps its own repository list and chart cache in the add-on folder
// (<user cache>/zephranox/helm-addons, 0700), apart from the user's helm files.
//
//   helm::AddonClient addons(paths, {.program = helm_path, .fetch = fetch});
//   co_await addons.AddRepository("prometheus-community", "https://...");
//   co_await addons.InstallOrUpgrade(*context, {.release = "prometheus", .ns = "monitoring",
//                                               .chart = "prometheus-community/prometheus",
//                                               .version = "25.1.0", .values = yaml});
namespace zephranox::helm {

struct AddonClientOptions {
  // The helm program: a path, or a name on PATH.
  std::string program = "helm";
  // Downloads repository indexes.
  Fetcher fetch;
  // The wait between SIGTERM and SIGKILL when the client stops.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(10);
};

struct AddonInstall {
  std::string release;
  std::string ns;
  std::string chart;    // "<repository>/<chart>" of a repository added with AddRepository
  std::string version;  // a version or a constraint; empty for the newest
  std::string values;   // the values YAML; empty for the chart's defaults
  bool create_namespace = true;
  // helm's --timeout; installs wait for their resources and jobs within it.
  std::chrono::seconds timeout{600};
};

// The add-on folder's helm locations (<HelmAddonDir>/repositories.yaml, its cache, ...).
zx::helm::Settings AddonSettings(const config::Paths& paths);

// An add-on's chart repository address from the environment must be https: "<VAR> must be
// an https address: "<url>"" with code() kInvalidArgument, before any helm run.
zx::Status CheckRepoURL(const std::string& variable, const std::string& url);

// The YAML text of an add-on's chart values ("{}" for an empty map).
std::string ValuesYaml(const boost::json::object& values);

class AddonClient {
 public:
  AddonClient(const config::Paths& paths, AddonClientOptions options);
  ~AddonClient();

  // The add-on folder and helm's files in it.
  const zx::helm::Settings& settings() const { return runner_.options().settings; }

  // Adds a repository to the shared list. The first addition of a name downloads its index
  // and writes the list; a later addition of the same name changes nothing and only logs
  // "WARNING: repository name "<name>" already exists". Additions are serialised.
  zx::Task<zx::Status> AddRepository(std::string name, std::string url);

  // The chart's CRDs first (helm show crds, each applied server-side by the field manager
  // "zephranox-addons"), then `helm upgrade --install` with --wait=watcher --wait-for-jobs.
  // Once begun it runs to its end on a worker, even when the awaiting caller goes away.
  // Errors carry helm's text or the API's. The release's lock (ReleaseLocks) is held for the
  // whole install: while a release route's action or another add-on call has the release, it
  // fails at once with code() kConflict naming that action.
  zx::Task<zx::Status> InstallOrUpgrade(kubeconfig::ContextPtr context, AddonInstall install);

  // The deployed releases of `ns` ("" for every namespace): the latest revision of each
  // release whose state is deployed.
  zx::Task<zx::Result<std::vector<zx::helm::StoredRelease>>> Deployed(
      std::shared_ptr<const zx::kube::RestClient> client, std::string ns);

  // `helm uninstall --wait`; a release that is not there is no error. Runs to its end as
  // InstallOrUpgrade does. Removals of one release run one after another: a second one that
  // came while the first ran finds nothing left and succeeds. While a release route's action or
  // an add-on install has the release, it fails with code() kConflict, as the install does.
  zx::Task<zx::Status> Uninstall(kubeconfig::ContextPtr context, std::string release,
                                 std::string ns,
                                 std::chrono::seconds timeout = std::chrono::seconds(300));

  // Ends the helm calls in flight; later calls fail with code() kCancelled.
  void Stop() { runner_.Stop(); }

  // The blocking forms of the calls above.
  zx::Status AddRepositoryNow(const std::string& name, const std::string& url);
  zx::Status InstallOrUpgradeNow(const kubeconfig::Context& context, const AddonInstall& install);
  zx::Status UninstallNow(const kubeconfig::Context& context, const std::string& release,
                          const std::string& ns, std::chrono::seconds timeout);

 private:
  zx::Status ApplyCrds(const kubeconfig::Context& context, const std::string& crds);

  AddonClientOptions options_;
  std::shared_ptr<zx::helm::Runner> runner_holder_;
  zx::helm::Runner& runner_;
  std::mutex repo_mu_;  // serialises additions to the shared list
  std::mutex removals_mu_;
  // One lock per release being removed, by context, namespace and name; guarded by removals_mu_.
  std::map<std::string, std::weak_ptr<std::mutex>> removals_;
};

}  // namespace zephranox::helm
