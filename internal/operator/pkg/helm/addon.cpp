/*
 * Installs, upgrades and removes add-on charts by running the Helm program with directories of its
 * own, and lists the deployed releases through the Kubernetes API. The methods ending in Now
 * block, and the awaitable ones of the same name run them through RunBlocking. An install checks
 * its names, takes the release's lock, applies the chart's CRDs itself and only then runs the
 * upgrade. Removal takes the same release lock after a mutex of its own, while changes to the
 * repository file are serialized by repo_mu_.
 */
#include "pkg/helm/addon.h"

#include "pkg/helm/release_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/logger/logger.h"
#include "zx/base/atomic_file.h"
#include "zx/base/json.h"
#include "zx/helm/repo_file.h"
#include "zx/kube/yaml.h"

namespace zephranox::helm {
namespace {

using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

zx::helm::RunnerOptions RunnerFor(const config::Paths& paths, const AddonClientOptions& options) {
  zx::helm::RunnerOptions r;
  r.program = options.program;
  r.work_dir = paths.HelmAddonDir + "/work";
  r.stop_wait = options.stop_wait;
  r.settings = AddonSettings(paths);
  return r;
}

}  // namespace

// Everything lies under HelmAddonDir, apart from Helm's usual per-user directories. The plugins
// directory sits inside the "work" directory that RunnerFor sets, so the two paths must change
// together.
zx::helm::Settings AddonSettings(const config::Paths& paths) {
  const std::string& dir = paths.HelmAddonDir;
  zx::helm::Settings s;
  s.ConfigHome = dir + "/config";
  s.CacheHome = dir + "/cache";
  s.DataHome = dir + "/data";
  s.RepositoryConfig = dir + "/repositories.yaml";
  s.RepositoryCache = dir + "/cache/repository";
  s.RegistryConfig = dir + "/config/registry/config.json";
  s.ContentCache = dir + "/cache/content";
  s.PluginsDirectory = dir + "/work/plugins";
  return s;
}

zx::Status CheckRepoURL(const std::string& variable, const std::string& url) {
  const bool https = url.rfind("https://", 0) == 0 && url.size() > 8 &&
                     url.find_first_of(" \t\r\n\"'\\") == std::string::npos;
  if (https) return zx::Ok();
  return zx::Error(variable + " must be an https address: \"" + url + "\"")
      .WithCode(zx::ErrorCode::kInvalidArgument);
}

std::string ValuesYaml(const boost::json::object& values) {
  // An empty set of values is written as an explicit empty mapping.
  if (values.empty()) return "{}\n";
  return zx::kube::EmitYaml(values);
}

// Fills in the default fetcher before the options are stored. RunnerFor reads options_, and
// runner_ refers to what runner_holder_ owns, so the class must declare the three in this order:
// members are initialized by declaration, not by this list.
AddonClient::AddonClient(const config::Paths& paths, AddonClientOptions options)
    : options_([&] {
        if (!options.fetch) options.fetch = RepositoryFetcher();
        return std::move(options);
      }()),
      runner_holder_(std::make_shared<zx::helm::Runner>(RunnerFor(paths, options_))),
      runner_(*runner_holder_) {}

AddonClient::~AddonClient() { runner_.Stop(); }

zx::Status AddonClient::AddRepositoryNow(const std::string& name, const std::string& url) {
  if (auto s = CheckRepositoryName(name); !s) return s;
  // Held through the download and the change of the file, so two additions in this client cannot
  // both find the name absent.
  std::lock_guard lk(repo_mu_);
  const auto& st = settings();
  // The directory part of the path: "/x/repositories.yaml" gives "/x". It has to exist before the
  // file is changed.
  const std::string dir = st.RepositoryConfig.substr(0, st.RepositoryConfig.rfind('/'));
  if (auto s = zx::MakeDirs(dir, 0700); !s) return s;
  return zx::helm::ChangeRepoFile(
      st.RepositoryConfig, [&](zx::helm::RepoFile& file) -> zx::Result<bool> {
        // A known name is not an error: the call succeeds with a warning and the stored entry
        // stays, even if the given URL differs from it.
        if (file.Has(name)) {
          Log(LevelWarn, {}, nullptr, "WARNING: repository name \"" + name + "\" already exists");
          return false;
        }
        // The index comes before the entry, so a repository that cannot be fetched is never added
        // to the file.
        if (auto d = DownloadIndex(options_.fetch, st.RepositoryCache, name, url); !d)
          return d.error();
        file.Upsert(name, url);
        return true;
      });
}

zx::Status AddonClient::ApplyCrds(const kubeconfig::Context& context, const std::string& crds) {
  auto docs = zx::kube::ParseYamlDocuments(crds);
  if (!docs) return zx::Error("reading the chart's CRDs", docs.error());
  // A chart without CRDs is done here, before a client for the cluster is built.
  if (docs->empty()) return zx::Ok();
  auto rest = context.RESTConfig();
  if (!rest) return rest.error();
  // A private loop on this worker: the apply belongs to the install, not to any request.
  boost::asio::io_context io;
  auto client = zx::kube::RestClient::Create(io.get_executor(), std::move(*rest));
  if (!client) return client.error();
  std::shared_ptr<const zx::kube::RestClient> c = *client;
  zx::Status result;
  // The coroutine reads its captures through this lambda and the locals around it. They outlive it
  // because io.run() below returns only when the coroutine has ended.
  auto apply = [&]() -> boost::asio::awaitable<void> {
    auto crd = c->Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
    for (const auto& doc : *docs) {
      const auto* obj = doc.if_object();
      // An empty YAML document, such as one between two separators, is no object and is passed
      // over.
      if (obj == nullptr) continue;
      std::string name;
      if (auto m = obj->find("metadata"); m != obj->end() && m->value().is_object()) {
        if (auto n = m->value().get_object().find("name");
            n != m->value().get_object().end() && n->value().is_string())
          name = std::string(n->value().get_string());
      }
      // The patch is addressed by name, so a document without one cannot be sent.
      if (name.empty()) continue;
      zx::kube::PatchOptions opts;
      opts.field_manager = "zephranox-addons";
      // Takes over fields that another manager set, such as an earlier Helm install; without it
      // the server would answer with a conflict.
      opts.force = true;
      // Server-side apply creates the CRD or updates it, so repeating an install needs no separate
      // lookup.
      auto applied = co_await crd.Patch(name, zx::kube::PatchType::Apply,
                                        zx::SerializeJson(doc, zx::JsonOrder::kAsStored), opts);
      if (!applied) {
        // The first failure ends the loop. CRDs applied before it stay in the cluster, and the
        // caller does not go on to the upgrade.
        result = zx::Error("applying CRD " + name, applied.error());
        co_return;
      }
    }
  };
  boost::asio::co_spawn(io, apply(), boost::asio::detached);
  // Blocks until the coroutine is done. It was spawned detached, so its outcome comes back through
  // result.
  io.run();
  return result;
}

zx::Status AddonClient::InstallOrUpgradeNow(const kubeconfig::Context& context,
                                            const AddonInstall& install) {
  // The names become command-line arguments and part of the lock's id, so they are checked before
  // either is built.
  if (auto s = CheckReleaseName(install.release); !s) return s;
  if (auto s = CheckNamespace(install.ns); !s) return s;
  if (auto s = CheckChartReference(install.chart); !s) return s;
  if (!install.version.empty()) {
    if (auto s = CheckVersion(install.version); !s) return s;
  }
  // The release's one lock, which the release routes take too, for the whole install.
  auto held = HeldRelease::Take(ReleaseLockId(&context, context.Name, install.ns, install.release),
                                "add-on install", install.release);
  // The lock stays with this local until the method returns, on the error paths as well.
  if (!held) return held.error();
  // Helm installs a chart's CRDs only when they are absent and never upgrades them. They are
  // therefore read from the chart and applied here, and the upgrade is run with --skip-crds.
  zx::helm::HelmCall show;
  show.args = {"show", "crds"};
  // The same version goes to both calls, so the CRDs belong to the chart that gets installed.
  // Without one, Helm chooses.
  if (!install.version.empty()) show.args.push_back("--version=" + install.version);
  show.positionals = {install.chart};
  auto crds = runner_.Output(show);
  if (!crds) return zx::Error("reading the chart's CRDs", crds.error()).WithCodeOf(crds.error());
  if (auto s = ApplyCrds(context, *crds); !s) return s;

  zx::helm::HelmCall call;
  call.kubeconfig = context.ClientConfig();
  call.kube_context = context.Name;
  // One command covers both cases: --install creates the release when there is none to upgrade.
  // With the wait flags, success means that the resources and jobs are ready and not merely
  // submitted.
  call.args = {"upgrade",        "--install",       "--namespace=" + install.ns,
               "--wait=watcher", "--wait-for-jobs", "--skip-crds"};
  if (install.create_namespace) call.args.push_back("--create-namespace");
  if (!install.version.empty()) call.args.push_back("--version=" + install.version);
  if (!install.values.empty()) call.values = install.values;
  call.positionals = {install.release, install.chart};
  call.timeout = install.timeout;
  auto outcome = runner_.Run(call);
  // Two kinds of failure are told apart: no outcome at all from the runner, and a Helm run that
  // ended badly, whose text becomes the error. What Helm wrote to its error stream is logged in
  // either of its endings, as it may hold warnings.
  if (!outcome) return outcome.error();
  if (!outcome->err.empty()) Log(LevelInfo, {{"namespace", install.ns}}, nullptr, outcome->err);
  if (!outcome->ok()) return zx::Error(outcome->ErrorText());
  return zx::Ok();
}

zx::Status AddonClient::UninstallNow(const kubeconfig::Context& context, const std::string& release,
                                     const std::string& ns, std::chrono::seconds timeout) {
  if (auto s = CheckReleaseName(release); !s) return s;
  if (auto s = CheckNamespace(ns); !s) return s;
  std::shared_ptr<std::mutex> removal;
  {
    // Finds or makes the mutex of this one release. The map holds weak pointers, so an entry lives
    // only while some removal uses it, and expired ones are swept on each call; this call's own
    // survives because removal holds it. The braces free removals_mu_ before the wait below, so
    // removals of other releases are not held up.
    std::lock_guard lock(removals_mu_);
    // The line breaks keep the parts apart: without them "a" with "bc" and "ab" with "c" would
    // share a key.
    auto& slot = removals_[context.Name + '\n' + ns + '\n' + release];
    removal = slot.lock();
    if (!removal) slot = removal = std::make_shared<std::mutex>();
    std::erase_if(removals_, [](const auto& entry) { return entry.second.expired(); });
  }
  // A second removal of the same release waits here and does not compete for the release lock.
  // Locals are destroyed in reverse order, so the release lock is given back before the next
  // removal gets in.
  std::lock_guard one_at_a_time(*removal);
  auto held = HeldRelease::Take(ReleaseLockId(&context, context.Name, ns, release),
                                "add-on removal", release);
  if (!held) return held.error();
  zx::helm::HelmCall call;
  call.kubeconfig = context.ClientConfig();
  call.kube_context = context.Name;
  // A release that is already gone counts as removed, so the removal that waited its turn succeeds
  // as well.
  call.args = {"uninstall", "--namespace=" + ns, "--wait", "--ignore-not-found"};
  call.positionals = {release};
  call.timeout = timeout;
  auto outcome = runner_.Run(call);
  if (!outcome) return outcome.error();
  if (!outcome->err.empty()) Log(LevelInfo, {{"namespace", ns}}, nullptr, outcome->err);
  if (!outcome->ok()) return zx::Error(outcome->ErrorText());
  return zx::Ok();
}

zx::Task<zx::Status> AddonClient::AddRepository(std::string name, std::string url) {
  // The job owns its strings but only points to the client, which must outlive it. The same holds
  // for the other two jobs.
  auto job = [this, name = std::move(name), url = std::move(url)] {
    return AddRepositoryNow(name, url);
  };
  co_return co_await zx::RunBlocking(std::move(job));
}

zx::Task<zx::Status> AddonClient::InstallOrUpgrade(kubeconfig::ContextPtr context,
                                                   AddonInstall install) {
  // The job holds its own copies: it runs to its end whatever happens to the caller.
  auto job = [this, context = std::move(context), install = std::move(install)] {
    return InstallOrUpgradeNow(*context, install);
  };
  co_return co_await zx::RunBlocking(std::move(job));
}

zx::Task<zx::Status> AddonClient::Uninstall(kubeconfig::ContextPtr context, std::string release,
                                            std::string ns, std::chrono::seconds timeout) {
  // Holding the context pointer in the job keeps the context alive for as long as the removal
  // runs.
  auto job = [this, context = std::move(context), release = std::move(release), ns = std::move(ns),
              timeout] { return UninstallNow(*context, release, ns, timeout); };
  co_return co_await zx::RunBlocking(std::move(job));
}

zx::Task<zx::Result<std::vector<zx::helm::StoredRelease>>> AddonClient::Deployed(
    std::shared_ptr<const zx::kube::RestClient> client, std::string ns) {
  zx::helm::ReleaseReader reader(std::move(client));
  auto all = co_await reader.All(std::move(ns));
  if (!all) co_return all.error();
  // Only releases in the deployed state are returned; failed, pending or superseded ones are
  // filtered out after all have been read.
  co_return zx::helm::ApplyListRules(std::move(*all), {.state_mask = zx::helm::kDeployed});
}

}  // namespace zephranox::helm
