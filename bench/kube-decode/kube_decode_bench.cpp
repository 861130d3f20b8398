// Lists a large pod collection with lib/kube and with `kubectl get pods -A -o json`, side by side,
// both from the same static server (bench/kube-decode/run.sh starts nginx), and reports:
//  - the end-to-end time of each (request, transfer, decode; kubectl also starts and prints);
//  - the peak memory of our listing against the body size, for several list sizes;
//  - each figure beside its target: at least 500 MB/s, at least 60 times kubectl's speed, a peak
//    of at most three times the body (the worst of the sizes).
// Figures only: nothing here fails on a time.
//
//   zx_kube_decode_bench --write <folder> <pods>   the list bodies (captured from the fake API
//                                                  server) and the discovery documents
//   zx_kube_decode_bench <kubeconfig> <folder> [rounds]
//   zx_kube_decode_bench --list <kubeconfig> <namespace or "">   (one listing in this process)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "zx/kube/kubeconfig.h"
#include "zx/kube/rest_client.h"
#include "zx/testing/fake_apiserver.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// High-water mark of this process's resident set (VmHWM; unlike ru_maxrss it starts afresh at
// exec).
long MaxRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
long CurrentRssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string Pod(int i) {
  std::string n = std::to_string(i);
  std::string ns = "ns-" + std::to_string(i % 50);
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-)" + n + R"(","namespace":")" +
         ns + R"(","labels":{"app":"web","tier":"frontend","pod-template-hash":"5d8f9c7b6)" + n +
         R"("},"annotations":{"kubectl.kubernetes.io/restartedAt":"2026-01-01T00:00:00Z"},"ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d8f9c7b6","uid":"0b0c6a2e-5d7b-4f0e-9c6a-)" +
         n + R"(","controller":true,"blockOwnerDeletion":true}]},"spec":{"nodeName":"node-)" +
         std::to_string(i % 20) +
         R"(","serviceAccountName":"default","restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst","containers":[{"name":"main","image":"nginx:1.25.3","ports":[{"containerPort":8080,"protocol":"TCP"}],"resources":{"requests":{"cpu":"100m","memory":"128Mi"},"limits":{"cpu":"500m","memory":"256Mi"}},"env":[{"name":"MODE","value":"production"},{"name":"POD_NAME","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}}],"volumeMounts":[{"name":"kube-api-access","mountPath":"/var/run/secrets/kubernetes.io/serviceaccount","readOnly":true}],"imagePullPolicy":"IfNotPresent"},{"name":"sidecar","image":"busybox:1.36","command":["sh","-c","sleep infinity"]}],"volumes":[{"name":"kube-api-access","projected":{"sources":[{"serviceAccountToken":{"path":"token","expirationSeconds":3607}}]}}],"tolerations":[{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}]},"status":{"phase":"Running","podIP":"10.244.)" +
         std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) +
         R"(","hostIP":"192.168.1.10","startTime":"2026-01-01T00:00:00Z","qosClass":"Burstable","conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2026-01-01T00:00:05Z"},{"type":"ContainersReady","status":"True","lastTransitionTime":"2026-01-01T00:00:05Z"},{"type":"PodScheduled","status":"True","lastTransitionTime":"2026-01-01T00:00:00Z"}],"containerStatuses":[{"name":"main","ready":true,"restartCount":0,"image":"nginx:1.25.3","imageID":"docker.io/library/nginx@sha256:abc","containerID":"containerd://)" +
         n + R"(","started":true,"state":{"running":{"startedAt":"2026-01-01T00:00:04Z"}}}]}})";
}

// The list sizes of the memory table: the namespace that serves each ("" for the whole list).
std::vector<std::pair<std::string, int>> Sizes(int pods) {
  return {{"tenth", pods / 10}, {"third", pods / 3}, {"", pods}};
}

bool WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// The list as the fake API server serves it (the pods seeded there, with the metadata the fake
// adds), fetched whole: one complete answer (no continue token), so that a client that pages with
// limit=500 gets the whole list from its first request. The smaller lists of the memory table are
// its first items. Discovery is the legacy form: /api, /apis with no groups, the core group's
// resources, and /version.
int WriteTree(const fs::path& root, int pods) {
  zx::testing::FakeApiServerOptions options;
  options.controllers = false;
  options.lifetime = std::chrono::seconds(900);
  auto fake = zx::testing::FakeApiServer::Start(options);
  if (!fake.ok()) {
    std::cerr << fake.error().what() << "\n";
    return 1;
  }
  auto start = Clock::now();
  for (int i = 0; i < pods;) {
    std::string batch = R"({"apiVersion":"v1","kind":"List","items":[)";
    for (int k = 0; k < 2000 && i < pods; ++k, ++i) batch += (k ? "," : "") + Pod(i);
    batch += "]}";
    if (auto s = (*fake)->Seed(batch); !s.ok()) {
      std::cerr << "seed: " << s.error().what() << "\n";
      return 1;
    }
  }
  auto kubeconfig = (*fake)->WriteKubeconfig((*fake)->dir() / "kubeconfig");
  if (!kubeconfig.ok()) return 1;
  auto cfg = zx::kube::LoadKubeconfigFile(kubeconfig->string());
  if (!cfg.ok()) return 1;
  auto rc = zx::kube::RestConfigFromKubeconfig(*cfg);
  if (!rc.ok()) return 1;
  rc->timeout = std::chrono::minutes(10);
  zx::kube::IoThread io(1);
  auto client = zx::kube::RestClient::Create(io.executor(), *rc);
  if (!client.ok()) return 1;
  auto pods_all = (*client)->Resource({"", "v1", "pods"});
  auto list = io.Run((*client)->Do(zx::kube::http::verb::get, pods_all.Path()));
  if (!list.ok()) {
    std::cerr << list.error().what() << "\n";
    return 1;
  }
  std::printf("seeded and fetched %d pods from the fake API server in %.1f s\n", pods,
              Seconds(Clock::now() - start));
  if (!WriteFile(root / "tree/api/v1/pods", *list)) return 1;
  for (const auto& [ns, n] : Sizes(pods)) {
    if (ns.empty()) continue;
    boost::json::value cut = boost::json::parse(*list);
    cut.at("items").as_array().resize(n);
    if (!WriteFile(root / "tree/api/v1/namespaces" / ns / "pods", boost::json::serialize(cut)))
      return 1;
  }
  const std::string verbs =
      R"("verbs":["create","delete","deletecollection","get","list","patch","update","watch"])";
  bool ok =
      WriteFile(root / "api.json", R"({"kind":"APIVersions","versions":["v1"]})") &&
      WriteFile(root / "apis.json", R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})") &&
      WriteFile(root / "version.json",
                R"({"major":"1","minor":"32","gitVersion":"v1.32.0","platform":"linux/amd64"})") &&
      WriteFile(root / "api-v1.json",
                R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"v1","resources":[)"
                R"({"name":"namespaces","singularName":"namespace","namespaced":false,)"
                R"("kind":"Namespace","shortNames":["ns"],)" +
                    verbs +
                    R"(},{"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod",)"
                    R"("shortNames":["po"],"categories":["all"],)" +
                    verbs + "}]}");
  return ok ? 0 : 1;
}

// Child mode: one ListAll (pages of 500, as kubectl asks) in a fresh process, so that the peak
// is this listing's. Prints "<items> <seconds> <peak growth KiB>".
int ListOnce(const std::string& kubeconfig, const std::string& ns) {
  auto cfg = zx::kube::LoadKubeconfigFile(kubeconfig);
  if (!cfg.ok()) return 1;
  auto rc = zx::kube::RestConfigFromKubeconfig(*cfg);
  if (!rc.ok()) return 1;
  zx::kube::IoThread io(1);
  auto client = zx::kube::RestClient::Create(io.executor(), *rc);
  if (!client.ok()) return 1;
  auto pods = (*client)->Resource({"", "v1", "pods"});
  if (!ns.empty()) pods = pods.Namespace(ns);
  long before = CurrentRssKb();
  auto t0 = Clock::now();
  auto list = io.Run(pods.ListAll());
  double secs = Seconds(Clock::now() - t0);
  if (!list.ok()) {
    std::cerr << list.error().what() << "\n";
    return 1;
  }
  const boost::json::value* items = list->if_contains("items");
  std::printf("%zu %.6f %ld\n", items && items->is_array() ? items->get_array().size() : 0, secs,
              MaxRssKb() - before);
  return 0;
}

struct Run {
  int code = -1;
  double secs = 0;
  long max_rss_kb = 0;  // the child's peak resident set
};

Run Spawn(std::vector<std::string> argv, const std::string& out_path) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (out_path + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Run r;
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kb = usage.ru_maxrss;
  }
  r.secs = Seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

struct Ours {
  bool ok = false;
  std::size_t items = 0;
  double secs = 0;          // the listing in the process
  double process_secs = 0;  // the whole process, from its start to its exit
  long peak_kb = 0;
};

Ours SpawnOurs(const char* self, const std::string& kubeconfig, const std::string& ns,
               const fs::path& out) {
  Run run = Spawn({self, "--list", kubeconfig, ns}, out.string());
  Ours o;
  std::ifstream in(out);
  o.ok = run.code == 0 && static_cast<bool>(in >> o.items >> o.secs >> o.peak_kb);
  o.process_secs = run.secs;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write") return WriteTree(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--list") return ListOnce(argv[2], argv[3]);
  if (argc < 3) {
    std::cerr << "usage: see bench/kube-decode/run.sh\n";
    return 2;
  }
  const std::string kubeconfig = argv[1];
  const fs::path root = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::uintmax_t bytes = fs::file_size(root / "tree/api/v1/pods");
  const fs::path out = root / "child.out";

  // Both clients in turns, the order alternating; best of `rounds` each.
  double best_ours = 1e9, best_process = 1e9, best_kubectl = 1e9;
  long ours_peak_kb = 0, kubectl_peak_kb = 0;
  std::size_t items = 0;
  std::printf("round  zephranox_s  (whole process)  kubectl_s  ratio\n");
  for (int r = 0; r < rounds; ++r) {
    Ours ours;
    Run kubectl;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (r % 2 == 0)) {
        ours = SpawnOurs(argv[0], kubeconfig, "", out);
      } else {
        kubectl =
            Spawn({"kubectl", "--kubeconfig=" + kubeconfig,
                   "--cache-dir=" + (root / "cache").string(), "get", "pods", "-A", "-o", "json"},
                  (root / "kubectl.out").string());
      }
    }
    if (!ours.ok || kubectl.code != 0) {
      for (const fs::path& err : {fs::path(out.string() + ".err"), root / "kubectl.out.err"})
        std::cerr << std::ifstream(err).rdbuf();
      std::fprintf(stderr, "round %d failed: ours %s, kubectl exit %d\n", r + 1,
                   ours.ok ? "ok" : "failed", kubectl.code);
      return 1;
    }
    items = ours.items;
    best_process = std::min(best_process, ours.process_secs);
    if (ours.secs < best_ours) {
      best_ours = ours.secs;
      ours_peak_kb = ours.peak_kb;
    }
    if (kubectl.secs < best_kubectl) {
      best_kubectl = kubectl.secs;
      kubectl_peak_kb = kubectl.max_rss_kb;
    }
    std::printf("%5d %12.3f %17.3f %10.3f %6.1f\n", r + 1, ours.secs, ours.process_secs,
                kubectl.secs, kubectl.secs / ours.secs);
  }
  const double mb = bytes / 1e6;
  std::printf("\nlist of %zu pods: %.1f MB of JSON, one answer to GET /api/v1/pods?limit=500\n",
              items, mb);
  std::printf("%-44s %8.3f s  %8.1f MB/s  peak +%.0f MiB (%.2f x body)\n",
              "zephranox ListAll (best of rounds)", best_ours, mb / best_ours,
              ours_peak_kb / 1024.0, ours_peak_kb * 1024.0 / bytes);
  std::printf("%-44s %8.3f s  %8.1f MB/s  peak RSS %.0f MiB\n",
              "kubectl get pods -A -o json (best of rounds)", best_kubectl, mb / best_kubectl,
              kubectl_peak_kb / 1024.0);
  std::printf("%-44s %8.3f s\n", "zephranox listing process, start to exit", best_process);
  std::printf("kubectl time / zephranox time: %.1f (whole processes: %.1f)\n",
              best_kubectl / best_ours, best_kubectl / best_process);

  // Peak memory against size, each in a fresh process.
  double worst_times_body = ours_peak_kb * 1024.0 / bytes;
  std::printf("\n%8s %10s %10s %14s %10s\n", "pods", "body MB", "MB/s", "peak +RSS MB", "x body");
  for (const auto& [ns, n] : Sizes(items)) {
    fs::path file =
        ns.empty() ? root / "tree/api/v1/pods" : root / "tree/api/v1/namespaces" / ns / "pods";
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    Ours o = SpawnOurs(argv[0], kubeconfig, ns, out);
    if (ec || !o.ok || o.items != static_cast<std::size_t>(n)) continue;
    std::printf("%8d %10.1f %10.1f %14.1f %10.2f\n", n, size / 1e6, size / 1e6 / o.secs,
                o.peak_kb / 1024.0, o.peak_kb * 1024.0 / size);
    worst_times_body = std::max(worst_times_body, o.peak_kb * 1024.0 / size);
  }

  struct Target {
    const char* what;
    double figure;
    const char* unit;
    bool at_least;
    double bound;
  };
  const Target targets[] = {
      {"list decode speed (best round)", mb / best_ours, "MB/s", true, 500},
      {"kubectl time / zephranox time", best_kubectl / best_ours, "x", true, 60},
      {"peak memory / body (worst size)", worst_times_body, "x", false, 3},
  };
  std::printf("\n%-34s %12s %12s  %s\n", "figure against its target", "measured", "target",
              "verdict");
  for (const Target& t : targets) {
    const bool met = t.at_least ? t.figure >= t.bound : t.figure <= t.bound;
    std::printf("%-34s %7.2f %-4s %2s %5.0f %-4s  %s\n", t.what, t.figure, t.unit,
                t.at_least ? ">=" : "<=", t.bound, t.unit, met ? "met" : "not met");
  }
  return 0;
}
