// Lists a large pod collection from the fake API server and reports:
//  - end-to-end time of our client (request, transfer, JSON decode) and of
//    `kubectl get pods -A -o json` against the same fake, side by side;
//  - pure decode throughput (MB/s) of the list body;
//  - peak memory of decoding against the body size, for several sizes.
// Figures only: nothing here fails on a time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "zx/kube/kubeconfig.h"
#include "zx/kube/rest_client.h"
#include "zx/testing/fake_apiserver.h"

extern char** environ;

namespace {
namespace json = boost::json;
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

// Child mode: decode a file and report peak RSS growth (a fresh process so the peak is ours).
int DecodeOnly(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  long before = CurrentRssKb();
  long peak_before = MaxRssKb();
  auto start = Clock::now();
  json::value v = json::parse(body);
  double secs = Seconds(Clock::now() - start);
  long peak = MaxRssKb();
  std::size_t items = v.at("items").as_array().size();
  std::printf("%zu %zu %.6f %ld %ld\n", items, body.size(), secs,
              std::max(peak, peak_before) - before, CurrentRssKb() - before);
  return 0;
}

struct Run {
  int code = -1;
  double secs = 0;
};

Run Spawn(std::vector<std::string> argv, const std::string& out_path) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.secs = Seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--decode-only") return DecodeOnly(argv[2]);
  int pods = argc > 1 ? std::atoi(argv[1]) : 30000;
  const int rounds = 3;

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
  std::printf("seeded %d pods in %.1f s\n", pods, Seconds(Clock::now() - start));

  auto dir = (*fake)->dir();
  auto kubeconfig = (*fake)->WriteKubeconfig(dir / "kubeconfig");
  auto cfg = zx::kube::LoadKubeconfigFile(kubeconfig->string());
  auto rc = zx::kube::RestConfigFromKubeconfig(*cfg);
  zx::kube::IoThread io(1);
  auto client = zx::kube::RestClient::Create(io.executor(), *rc).value();
  auto pods_all = client->Resource({"", "v1", "pods"});

  // Our client, end to end (request, transfer, decode), best of `rounds`.
  double best_ours = 1e9;
  std::size_t bytes = 0;
  std::string body;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto text = io.Run(client->Do(zx::kube::http::verb::get, pods_all.Path()));
    if (!text.ok()) {
      std::cerr << text.error().what() << "\n";
      return 1;
    }
    json::value v = json::parse(*text);
    double secs = Seconds(Clock::now() - t0);
    best_ours = std::min(best_ours, secs);
    bytes = text->size();
    if (v.at("items").as_array().size() != static_cast<std::size_t>(pods)) {
      std::cerr << "wrong item count\n";
      return 1;
    }
    body = std::move(*text);
  }

  // kubectl, end to end, same fake, best of `rounds`.
  double best_kubectl = 1e9;
  std::string home = (dir / "home").string();
  setenv("HOME", home.c_str(), 1);
  for (int r = 0; r < rounds; ++r) {
    Run run = Spawn({"kubectl", "--kubeconfig=" + kubeconfig->string(),
                     "--cache-dir=" + (dir / "cache").string(), "get", "pods", "-A", "-o", "json"},
                    (dir / "kubectl.out").string());
    if (run.code != 0) {
      std::fprintf(stderr, "kubectl failed with %d\n", run.code);
      best_kubectl = -1;
      break;
    }
    best_kubectl = std::min(best_kubectl, run.secs);
  }

  // Pure decode throughput on the body.
  double best_decode = 1e9;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    json::value v = json::parse(body);
    best_decode = std::min(best_decode, Seconds(Clock::now() - t0));
  }
  double mb = bytes / 1e6;
  std::printf("\nlist of %d pods: %.1f MB of JSON\n", pods, mb);
  std::printf("%-44s %8.3f s  %8.1f MB/s\n", "zephranox client end to end (best of 3)", best_ours,
              mb / best_ours);
  if (best_kubectl > 0)
    std::printf("%-44s %8.3f s  %8.1f MB/s\n", "kubectl get pods -A -o json (best of 3)",
                best_kubectl, mb / best_kubectl);
  std::printf("%-44s %8.3f s  %8.1f MB/s\n", "JSON decode alone (best of 5)", best_decode,
              mb / best_decode);

  // Peak memory against size, each in a fresh process.
  std::printf("\n%8s %10s %12s %14s %10s\n", "pods", "body MB", "decode MB/s", "peak +RSS MB",
              "x body");
  for (int n : {pods / 10, pods / 3, pods}) {
    if (n <= 0) continue;
    // Cut the list to n items.
    json::value v = json::parse(body);
    auto& items = v.at("items").as_array();
    items.resize(n);
    std::string part = json::serialize(v);
    std::string path = (dir / ("list-" + std::to_string(n) + ".json")).string();
    std::ofstream(path, std::ios::binary) << part;
    std::string out_path = (dir / "decode.out").string();
    Run run = Spawn({argv[0], "--decode-only", path}, out_path);
    std::ifstream in(out_path);
    std::size_t got_items = 0, size = 0;
    double secs = 0;
    long peak_kb = 0, kept_kb = 0;
    in >> got_items >> size >> secs >> peak_kb >> kept_kb;
    if (run.code != 0 || got_items != static_cast<std::size_t>(n)) continue;
    std::printf("%8d %10.1f %12.1f %14.1f %10.2f\n", n, size / 1e6, size / 1e6 / secs,
                peak_kb / 1024.0, peak_kb * 1024.0 / size);
  }
  return 0;
}
