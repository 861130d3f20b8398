// Figures of the cluster lint and the vulnerability route against kubectl on the same fake:
//   - linting 5,000 pods, 1,000 deployments and 1,000 services vs `kubectl get pods,deployments,
//     replicasets,services,endpoints,nodes,configmaps,secrets -A -o json` (target: at most 1.5x
//     its time; memory growth at most 3x the size of that JSON);
//   - the vulnerability reports of 2,000 reports, as the route builds them, vs
//     `kubectl get vulnerabilityreports -A -o json` (target: at most 1.2x its time).
// Prints figures; never fails on a time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "pkg/extensions/popeye.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/trivy/trivy.h"
#include "zx/base/subprocess.h"
#include "zx/testing/fake_apiserver.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace zephranox;
using Clock = std::chrono::steady_clock;

// Gives the number after `key` on the first line of /proc/self/status that starts with it, in kB,
// or 0 when no line does. The key has to carry its colon, since the rest of the line goes straight
// to std::stol.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(in, line)) {
    // std::stol skips the blanks before the number and stops at the unit, so "VmRSS:   20480 kB"
    // gives 20480.
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  }
  return 0;
}
// Resets the peak to the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The shortest of `runs` calls in seconds. The minimum is taken rather than the mean because other
// load on the machine can only lengthen a run. With `runs` at 0 the result is the starting 1e9.
// Whatever `f` does is timed, including any serializing of its result.
template <typename F>
double Best(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, Seconds(Clock::now() - t));
  }
  return best;
}

json::object Pod(int i, int ns) {
  const std::string app = "app-" + std::to_string(i % 1000);
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", "pod-" + std::to_string(i)},
        {"namespace", "ns-" + std::to_string(ns)},
        {"labels", {{"app", app}, {"tier", "web"}}},
        {"ownerReferences", json::array{{{"apiVersion", "apps/v1"},
                                         {"kind", "ReplicaSet"},
                                         {"name", app + "-6d4"},
                                         {"uid", "u" + std::to_string(i % 1000)},
                                         {"controller", true}}}}}},
      {"spec",
       {{"serviceAccountName", "web"},
        {"containers",
         json::array{{{"name", "main"},
                      {"image", "registry.example/" + app + ":1.2." + std::to_string(i % 7)},
                      {"ports", json::array{{{"name", "http"}, {"containerPort", 8080}}}},
                      {"env", json::array{{{"name", "MODE"}, {"value", "fast"}}}},
                      {"resources", {{"requests", {{"cpu", "10m"}, {"memory", "16Mi"}}}}},
                      {"readinessProbe", {{"httpGet", {{"path", "/"}, {"port", "http"}}}}}}}}}},
      {"status",
       {{"phase", "Running"},
        {"podIP", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
        {"conditions", json::array{{{"type", "Ready"}, {"status", "True"}}}},
        {"containerStatuses",
         json::array{{{"name", "main"}, {"ready", true}, {"restartCount", i % 9}}}}}}};
}

// Runs kubectl with its discovery cache in `cache`, so that calls given the same directory share
// it. The whole output is captured in this process's memory, which counts towards both kubectl's
// time and this process's resident size. When the run gives no result the string is empty.
std::string Kubectl(const std::string& kubeconfig, const fs::path& cache,
                    std::vector<std::string> args) {
  std::vector<std::string> argv{"kubectl", "--kubeconfig", kubeconfig, "--cache-dir",
                                cache.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = zx::Subprocess(argv).Timeout(std::chrono::seconds(300)).Run();
  return out ? out->out : "";
}

}  // namespace

int main() {
  // The process id in the name keeps two benches running at once out of each other's files.
  const fs::path dir =
      fs::temp_directory_path() / ("zx-security-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  zx::testing::FakeApiServerOptions fopts;
  fopts.controllers = false;
  auto fake = zx::testing::FakeApiServer::Start(fopts).value();

  // 20 namespaces: 5,000 pods, 1,000 deployments, 1,000 services.
  json::array items;
  // The namespace comes from the app number, as for the deployments and services below, so a pod
  // lands beside its own: pod 1234 is of app-234 and goes to ns-14, where deployment and service
  // app-234 are too.
  for (int i = 0; i < 5000; ++i) items.push_back(Pod(i, i % 1000 % 20));
  for (int i = 0; i < 1000; ++i) {
    const std::string app = "app-" + std::to_string(i);
    const std::string ns = "ns-" + std::to_string(i % 20);
    json::object sel{{"app", app}};
    // The five replicas, wanted and ready, agree with the five pods that carry this app label.
    items.push_back(json::object{
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", app}, {"namespace", ns}}},
        {"spec",
         {{"replicas", 5},
          {"selector", {{"matchLabels", sel}}},
          {"template",
           {{"metadata", {{"labels", sel}}},
            {"spec", {{"containers", json::array{{{"name", "main"}, {"image", "x:1"}}}}}}}}}},
        {"status", {{"replicas", 5}, {"readyReplicas", 5}, {"availableReplicas", 5}}}});
    // The selector matches the `app` label of the pods, and the target port "http" is the name of
    // their container port, so both references resolve.
    items.push_back(json::object{
        {"apiVersion", "v1"},
        {"kind", "Service"},
        {"metadata", {{"name", app}, {"namespace", ns}}},
        {"spec",
         {{"selector", sel},
          {"ports", json::array{{{"name", "http"}, {"port", 80}, {"targetPort", "http"}}}}}}});
  }
  // Each pod names the service account "web", so each of the 20 namespaces gets one.
  for (int i = 0; i < 20; ++i)
    items.push_back(
        json::object{{"apiVersion", "v1"},
                     {"kind", "ServiceAccount"},
                     {"metadata", {{"name", "web"}, {"namespace", "ns-" + std::to_string(i)}}}});
  if (auto s = fake->Seed(json::serialize(json::object{{"kind", "List"}, {"items", items}})); !s) {
    std::fprintf(stderr, "seed: %s\n", s.error().what().c_str());
    return 1;
  }
  // The server has the objects now; the local list is dropped before the resident size is read as
  // the baseline for memory growth.
  items.clear();
  items.shrink_to_fit();

  // The lint and the route both ask for the cluster "fake", so this kubeconfig has to provide that
  // name.
  const std::string kubeconfig = fake->WriteKubeconfig(dir / "kubeconfig").value().string();
  auto store = kubeconfig::NewContextStore();
  if (!kubeconfig::LoadAndStoreKubeConfigs(*store, kubeconfig, kubeconfig::KubeConfig).ok())
    return 1;
  auto clusters = std::make_shared<clusters::Clusters>(store);
  asio::io_context io;
  // Without the guard io.run() would return at once for want of work, the thread would end, and
  // the coroutines spawned later would never run, leaving f.get() waiting forever.
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });

  extensions::PopeyeScanner scanner(store, clusters);
  std::size_t report_bytes = 0;
  int64_t score = 0;
  // One whole lint, from the request to the serialized report: the coroutine runs on the io thread
  // while the caller blocks on the future. The promise is on the caller's stack, so the wait also
  // keeps it alive while the coroutine needs it.
  auto lint = [&] {
    std::promise<zx::Result<json::object>> done;
    auto f = done.get_future();
    // The pointers are parameters rather than captures because a coroutine copies its parameters
    // into its frame, whereas captures stay in the lambda object.
    auto run = [](extensions::PopeyeScanner* s,
                  std::promise<zx::Result<json::object>>* p) -> asio::awaitable<void> {
      std::string name = "fake";
      p->set_value(co_await s->GenerateClusterReport(name));
    };
    asio::co_spawn(io, run(&scanner, &done), asio::detached);
    auto r = f.get();
    if (r) {
      // Serializing is part of the timed work, as kubectl's time also includes writing out its
      // JSON. After a failed lint `report_bytes` and `score` keep their earlier values.
      report_bytes = json::serialize(*r).size();
      // Expects `popeye.score` to be there as a signed integer; Boost.JSON throws otherwise.
      score = r->at("popeye").at("score").as_int64();
    } else {
      std::fprintf(stderr, "lint: %s\n", r.error().what().c_str());
    }
  };
  const fs::path cache = dir / "kubectl-cache";
  const std::vector<std::string> kinds = {
      "get", "pods,deployments,replicasets,services,endpoints,nodes,configmaps,secrets", "-A", "-o",
      "json"};
  const std::size_t json_bytes = Kubectl(kubeconfig, cache, kinds).size();  // warms discovery

  // The order matters. The kubectl output captured above may have raised the peak, so the peak is
  // reset to the current size before the lint. It is read again before the timed runs, as these
  // capture kubectl's output in this process too. This first lint is therefore for memory and is
  // not timed.
  const long rss_before = StatusKb("VmRSS:");
  ResetPeak();
  lint();
  const long peak = StatusKb("VmHWM:");
  const double lint_s = Best(3, lint);
  const double kubectl_s = Best(3, [&] { (void)Kubectl(kubeconfig, cache, kinds); });
  std::printf(
      "lint: 5000 pods, 1000 deployments, 1000 services; kubectl JSON %zu KiB, report "
      "%zu KiB, score %lld\n",
      json_bytes / 1024, report_bytes / 1024, static_cast<long long>(score));
  std::printf(
      "  lint %.3f s, kubectl get -A -o json %.3f s: %.2fx its time (target at most 1.5x)\n",
      lint_s, kubectl_s, lint_s / kubectl_s);
  // The growth is in KiB and the JSON in bytes, hence the factor 1024: a growth of 30,000 KiB
  // against 10,240,000 bytes of JSON is 3.00x.
  std::printf("  memory growth %ld KiB: %.2fx the JSON's size (target at most 3x)\n",
              peak - rss_before,
              static_cast<double>(peak - rss_before) * 1024.0 / static_cast<double>(json_bytes));

  // 2,000 vulnerability reports of 20 findings each.
  std::ifstream crds_in(ZX_SECURITY_CRDS);
  // The resource definitions are seeded before the reports, the order an API server needs for
  // objects of a custom kind.
  std::stringstream crds;
  crds << crds_in.rdbuf();
  if (!fake->Seed(crds.str()).ok()) return 1;
  const char* sev[] = {"CRITICAL", "HIGH", "MEDIUM", "LOW", "UNKNOWN"};
  json::array reports;
  // Twenty findings over five severities give each report four of each; `i` only shifts where the
  // cycle starts, so report 3 begins with LOW.
  for (int i = 0; i < 2000; ++i) {
    json::array vulns;
    for (int v = 0; v < 20; ++v)
      vulns.push_back(json::object{{"vulnerabilityID", "CVE-2024-" + std::to_string(1000 + v)},
                                   {"severity", sev[(i + v) % 5]},
                                   {"resource", "libssl"},
                                   {"installedVersion", "1.1.1"},
                                   {"fixedVersion", "1.1.2"},
                                   {"title", "A finding to fix"}});
    reports.push_back(
        json::object{{"apiVersion", "aquasecurity.github.io/v1alpha1"},
                     {"kind", "VulnerabilityReport"},
                     {"metadata",
                      {{"name", "replicaset-app-" + std::to_string(i)},
                       {"namespace", "ns-" + std::to_string(i % 20)},
                       {"ownerReferences", json::array{{{"apiVersion", "apps/v1"},
                                                        {"kind", "ReplicaSet"},
                                                        {"name", "app-" + std::to_string(i)},
                                                        {"uid", "r" + std::to_string(i)}}}}}},
                     {"report", {{"vulnerabilities", std::move(vulns)}}}});
  }
  if (!fake->Seed(json::serialize(json::object{{"kind", "List"}, {"items", reports}})).ok())
    return 1;
  reports.clear();

  auto set = clusters->For("fake").value();
  config::Paths paths;
  // Keeps the addon directory inside the bench's own, which is removed at the end.
  paths.HelmAddonDir = (dir / "addons").string();
  auto addons = std::make_shared<helm::AddonClient>(paths, helm::AddonClientOptions{});
  std::size_t listed = 0;
  // Works as `lint` does, but also converts and serializes the reply inside the coroutine, so
  // `listed` is the size of the finished text.
  auto route = [&] {
    std::promise<std::size_t> done;
    auto f = done.get_future();
    // The controller is taken by value, so it lives in the coroutine's frame across the co_await
    // and each run starts with a new one.
    auto run = [](trivy::Controller c, std::promise<std::size_t>* p) -> asio::awaitable<void> {
      std::string all;
      auto got = co_await c.GetVulnerabilityReports(all);
      json::array out;
      // After a failed fetch `out` stays empty and the reply is the 14 bytes of {"reports":[]},
      // which is printed below as 0 KiB.
      if (got)
        for (const auto& r : *got) out.push_back(trivy::ToJson(r));
      p->set_value(json::serialize(json::object{{"reports", std::move(out)}}).size());
    };
    asio::co_spawn(
        io, run(trivy::Controller(set->context(), set->Rest(), addons, config::EnvReader()), &done),
        asio::detached);
    listed = f.get();
  };
  // An untimed run first, so that the costs of a first call stay out of the figure; kubectl gets
  // the same below.
  route();
  const double route_s = Best(3, route);
  const std::vector<std::string> vargs = {"get", "vulnerabilityreports", "-A", "-o", "json"};
  (void)Kubectl(kubeconfig, cache, vargs);
  const double vk_s = Best(3, [&] { (void)Kubectl(kubeconfig, cache, vargs); });
  std::printf("vulnerability reports: 2000 of 20 findings, reply %zu KiB\n", listed / 1024);
  std::printf(
      "  route's work %.3f s, kubectl get vulnerabilityreports -A -o json %.3f s: %.2fx "
      "its time (target at most 1.2x)\n",
      route_s, vk_s, route_s / vk_s);

  // Dropping the guard lets io.run() return once its work is done; join() would otherwise never
  // come back. The clusters are stopped only after the io thread has ended.
  work.reset();
  thread.join();
  clusters->Stop();
  fs::remove_all(dir);
  return 0;
}
