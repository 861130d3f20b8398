// Figures of the native Helm reads against helm itself on the same data:
//   - listing 200 release Secrets across namespaces vs `helm list -A -o json` (target: 3x faster,
//     memory growth at most 3x the Secrets' size);
//   - listing the charts of a 5,000-version index vs `helm search repo -l` (target: 2x faster).
// Prints figures; never fails on a time.
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "pkg/cache/cache.h"
#include "pkg/helm/helm.h"
#include "zx/base/subprocess.h"
#include "zx/helm/release.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/rest_config.h"
#include "zx/testing/fake_apiserver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Picks the "VmRSS:" line from /proc/self/status. The substr(6) drops the label and std::stol
// skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The figure is what is
// resident now, not a peak, and 0 means that no such line was found.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps the shortest of the runs, since other load on the machine can only lengthen one. Results
// leave f through its reference captures, so after the call they hold what the last run stored,
// not the fastest. With runs at 0 the answer stays at the 1e9 starting value.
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

// Indexed by i % 5 when the Secrets are built, so the length of this list and that modulus must
// change together.
const char* kStatuses[] = {"deployed", "failed", "superseded", "pending-install", "uninstalled"};

}  // namespace

int main() {
  const std::string helm = ZX_HELM_BINARY;
  // The process id in the name keeps runs that overlap from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("zx-helm-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // 1. 200 release Secrets in 10 namespaces.
  auto fake = zx::testing::FakeApiServer::Start({.controllers = false}).value();
  // One manifest of 40 ConfigMaps is built once and put in every release record, which gives each
  // Secret a body to decode.
  std::string manifest;
  for (int i = 0; i < 40; ++i)
    manifest += "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" + std::to_string(i) +
                "\ndata:\n  k: v\n---\n";
  std::string yaml;
  std::size_t secret_bytes = 0;
  // Each i gives a distinct namespace and name pair: i = 12 is ns-2, rel-6, version 1, and i = 13
  // is ns-3, rel-6, version 2. The two versions of a name therefore sit in different namespaces,
  // and each counts as a release of its own.
  for (int i = 0; i < 200; ++i) {
    const std::string ns = "ns-" + std::to_string(i % 10);
    const std::string name = "rel-" + std::to_string(i / 2);
    const int version = 1 + i % 2;
    const std::string status = kStatuses[i % 5];
    boost::json::object record{
        {"name", name},
        {"namespace", ns},
        {"version", version},
        {"info",
         {{"status", status},
          {"first_deployed", "2025-01-01T00:00:00Z"},
          {"last_deployed", "2025-01-01T00:00:00Z"},
          {"description", "Install complete"}}},
        {"chart",
         {{"metadata",
           {{"name", "demo"}, {"version", "0.1.0"}, {"appVersion", "1.0"}, {"apiVersion", "v2"}}}}},
        {"config", boost::json::object{}},
        {"manifest", manifest}};
    const std::string value = zx::helm::EncodeRelease(record).value();
    // Secret data must be base64 in a Kubernetes manifest, so this layer goes on top of whatever
    // EncodeRelease produced. secret_bytes sums this final form, without the metadata, and is the
    // divisor of the memory ratio below.
    const std::string data = zx::kube::Base64Encode(value);
    secret_bytes += data.size();
    // Helm finds its release Secrets by the owner label, and the other labels repeat fields of the
    // record, so both must be built from the same variables. The version is quoted because label
    // values have to be strings.
    yaml +=
        "apiVersion: v1\nkind: Secret\ntype: helm.sh/release.v1\nmetadata:\n  name: "
        "sh.helm.release.v1." +
        name + ".v" + std::to_string(version) + "\n  namespace: " + ns +
        "\n  labels: {owner: helm, name: " + name + ", status: " + status + ", version: \"" +
        std::to_string(version) + "\"}\ndata:\n  release: " + data + "\n---\n";
  }
  if (auto s = fake->Seed(yaml); !s) {
    std::fprintf(stderr, "seed: %s\n", s.error().what().c_str());
    return 1;
  }
  // The native client and the helm process both use this kubeconfig, so they query the same
  // server.
  const std::string kubeconfig = fake->WriteKubeconfig(dir / "kubeconfig").value().string();
  auto cfg = zx::kube::LoadKubeconfigFile(kubeconfig).value();
  auto rest = zx::kube::RestConfigFromKubeconfig(cfg, "fake").value();
  boost::asio::io_context io;
  auto client = zx::kube::RestClient::Create(io.get_executor(), rest).value();
  std::size_t listed = 0;
  // Runs one listing to its end on this thread. The lambda run must outlive its coroutine, which
  // reaches the captures through it; io.run() returns before run goes out of scope. A failed
  // listing sets listed to 0, which shows in the printed figures.
  auto ours = [&] {
    auto run = [&]() -> boost::asio::awaitable<void> {
      auto all = co_await zephranox::helm::GetReleases(client, "", {.All = true});
      listed = all ? all->size() : 0;
    };
    auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
    // An io_context that has run out of work stays stopped, and without restart() the second
    // call's run() would return at once and done.get() would block.
    io.restart();
    io.run();
    done.get();
  };
  ours();  // warm the connection
  // Read after the warm-up, so memory that the first listing left resident belongs to the baseline
  // and not to the growth.
  const long rss_before = RssKb();
  const double ours_s = Best(5, ours);
  const long rss_after = RssKb();
  // Every run starts a new process, so helm's start-up is part of its time.
  const double helm_s = Best(3, [&] {
    (void)zx::Subprocess({helm, "list", "-A", "-o", "json", "--kubeconfig", kubeconfig}).Run();
  });
  std::printf("releases: %zu Secrets (%zu KiB), listed %zu\n", std::size_t{200},
              secret_bytes / 1024, listed);
  std::printf("  native list %.4f s, helm list -A %.4f s: %.1fx faster (target 3x)\n", ours_s,
              helm_s, helm_s / ours_s);
  // The growth is in KiB and secret_bytes in bytes, hence the 1024: growth of 1024 KiB over 524288
  // bytes prints 2.00x.
  std::printf(
      "  memory growth %ld KiB: %.2fx the Secrets' size (target at most 3x)\n",
      rss_after - rss_before,
      static_cast<double>(rss_after - rss_before) * 1024.0 / static_cast<double>(secret_bytes));

  // 2. A 5,000-version index.
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  std::string index = "apiVersion: v1\nentries:\n";
  // 100 charts of 50 versions make the 5,000 entries, from chart-0 1.0.0 to chart-99 1.49.0.
  for (int c = 0; c < 100; ++c) {
    index += "  chart-" + std::to_string(c) + ":\n";
    for (int v = 0; v < 50; ++v) {
      index += "  - apiVersion: v2\n    name: chart-" + std::to_string(c) + "\n    version: 1." +
               std::to_string(v) + ".0\n    appVersion: \"2.0\"\n    description: Chart number " +
               std::to_string(c) +
               "\n    digest: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n   "
               " created: \"2025-01-01T00:00:00Z\"\n    urls:\n    - https://example.com/chart-" +
               std::to_string(c) + "-1." + std::to_string(v) + ".0.tgz\n";
    }
  }
  index += "generated: \"2025-01-01T00:00:00Z\"\n";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. Helm looks for a repository's index under its name plus "-index.yaml", so "big" here
  // must match the name in repositories.yaml.
  std::ofstream(cache / "big-index.yaml") << index;
  std::ofstream(dir / "repositories.yaml")
      << "apiVersion: \"\"\nrepositories:\n- name: big\n  url: https://example.com\n";
  zephranox::helm::Options opts;
  // These two paths are also handed to helm through its environment below, so both sides read the
  // same repository list and index.
  opts.settings.RepositoryConfig = (dir / "repositories.yaml").string();
  opts.settings.RepositoryCache = cache.string();
  opts.runner.work_dir = (dir / "calls").string();
  auto general =
      std::make_shared<zephranox::cache::cacheImpl<std::any>>(zephranox::cache::Options{});
  zephranox::helm::Helm service(opts, general);
  std::size_t charts = 0;
  const double list_s = Best(5, [&] {
    // Both the result and the pointer inside it are tested before use; if either is empty, charts
    // becomes 0.
    auto got = service.ListCharts("");
    charts = got && *got ? (*got)->size() : 0;
  });
  const double search_s = Best(3, [&] {
    (void)zx::Subprocess({helm, "search", "repo", "-l", "-o", "json"})
        .SetEnv("HELM_REPOSITORY_CONFIG", opts.settings.RepositoryConfig)
        .SetEnv("HELM_REPOSITORY_CACHE", cache.string())
        .Run();
  });
  std::printf("charts: %zu versions listed from a %zu KiB index\n", charts, index.size() / 1024);
  std::printf("  native listing %.4f s, helm search repo -l %.4f s: %.1fx faster (target 2x)\n",
              list_s, search_s, search_s / list_s);
  // Removed last, because the helm runs above still read the kubeconfig, repository list and index
  // in it.
  fs::remove_all(dir);
  return 0;
}
