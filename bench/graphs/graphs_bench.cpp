// First, the attack-path canvas and the dependency graph of a deployment in a namespace that also
// holds a Helm release's 40 history Secrets of 1 MB each: their times, how much each adds to
// this process's peak memory, the bytes each reads, and the fake's count of secret reads that
// asked for whole objects, beside one plain list of those secrets. Then the build times of the
// canvas, the attack-path canvas and the dependency graph of one deployment in a namespace of
// 5,000 objects on the fake API server, each against plain ListAll calls of every kind in that
// namespace (the same 5,000 objects), measured in the same run; and the fake's request count per
// graph. Then the canvas of one node running 2,500 pods (over five namespaces), read from the
// lists alone and, beside it, with a GET per object as before: the times, the fake's request
// counts, the reply's size and the speed-up.
//
//   zx_graphs_bench [rounds]   (default 5; the median of the rounds is shown; the node's canvas
//                              runs at least 7 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "pkg/canvas/canvas.h"
#include "zx/base/subprocess.h"
#include "zx/bench/memory.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"
#include "zx/testing/fake_apiserver.h"

namespace {

using namespace std::chrono;
using zephranox::canvas::Controller;
using zephranox::canvas::ResourceIdentifier;

constexpr int kWorkloadPods = 500;
constexpr int kObjects = 5000;
constexpr int kShared = 50;  // config maps and secrets the workload's pods use

std::string Namespace() { return "apiVersion: v1\nkind: Namespace\nmetadata: {name: bench}\n"; }

std::string Fixture() {
  std::string y = Namespace();
  auto doc = [&](const std::string& text) { y += "---\n" + text; };
  doc("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, namespace: bench, uid: "
      "dep-web}\nspec: {selector: {matchLabels: {app: web}}, template: {metadata: {labels: {app: "
      "web}}, spec: {containers: [{name: app, image: \"nginx:1.27\"}]}}}\n");
  for (const char* rs : {"web-a", "web-b"})
    doc(std::string("apiVersion: apps/v1\nkind: ReplicaSet\nmetadata: {name: ") + rs +
        ", namespace: bench, uid: rs-" + rs +
        ", ownerReferences: [{apiVersion: apps/v1, kind: Deployment, name: web, uid: dep-web, "
        "controller: true}]}\nspec: {selector: {matchLabels: {app: web}}, template: {metadata: "
        "{labels: {app: web}}, spec: {containers: [{name: app, image: \"nginx:1.27\"}]}}}\n");
  int count = 3;
  for (int i = 0; i < kWorkloadPods; ++i, ++count) {
    const std::string rs = i % 2 ? "web-b" : "web-a";
    const std::string n = std::to_string(i % kShared);
    doc("apiVersion: v1\nkind: Pod\nmetadata: {name: " + rs + "-" + std::to_string(i) +
        ", namespace: bench, labels: {app: web}, ownerReferences: [{apiVersion: apps/v1, kind: "
        "ReplicaSet, name: " +
        rs + ", uid: rs-" + rs +
        ", controller: true}]}\nspec:\n  volumes: [{name: c, configMap: {name: conf-" + n +
        "}}]\n  containers:\n    - {name: app, image: \"nginx:1.27\", envFrom: [{secretRef: "
        "{name: secret-" +
        n + "}}]}\n");
  }
  count += 2;
  for (const char* svc : {"web", "web-admin"})
    doc(std::string("apiVersion: v1\nkind: Service\nmetadata: {name: ") + svc +
        ", namespace: bench}\nspec: {selector: {app: web}, ports: [{port: 80}]}\n");
  ++count;
  doc("apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata: {name: edge, namespace: "
      "bench}\nspec:\n  rules:\n    - http:\n        paths: [{path: /, pathType: Prefix, backend: "
      "{service: {name: web, port: {number: 80}}}}]\n");
  // The rest: other pods, config maps and secrets in turn.
  for (int i = 0; count < kObjects; ++i, ++count) {
    const std::string n = std::to_string(i / 3);  // conf-0.. and secret-0.. include the shared
    switch (i % 3) {
      case 0:
        doc("apiVersion: v1\nkind: Pod\nmetadata: {name: other-" + std::to_string(i) +
            ", namespace: bench, labels: {app: other}}\nspec: {containers: [{name: app, image: "
            "\"busybox:1.36\"}]}\n");
        break;
      case 1:
        doc("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf-" + n +
            ", namespace: bench}\ndata: {k: v}\n");
        break;
      default:
        doc("apiVersion: v1\nkind: Secret\nmetadata: {name: secret-" + n +
            ", namespace: bench}\nstringData: {k: v}\n");
        break;
    }
  }
  return y;
}

constexpr int kNodePods = 2500;

// The node and the running pods on it, which the node's canvas lists by field selector.
std::string NodeFixture() {
  std::string y = "apiVersion: v1\nkind: Node\nmetadata: {name: worker-1}\n";
  for (int n = 0; n < 5; ++n)
    y += "---\napiVersion: v1\nkind: Namespace\nmetadata: {name: node-" + std::to_string(n) + "}\n";
  for (int i = 0; i < kNodePods; ++i)
    y += "---\napiVersion: v1\nkind: Pod\nmetadata: {name: job-" + std::to_string(i) +
         ", namespace: node-" + std::to_string(i % 5) + ", labels: {app: batch-" +
         std::to_string(i % 40) +
         "}}\nspec: {nodeName: worker-1, containers: [{name: app, image: \"busybox:1.36\"}]}\n"
         "status: {phase: Running, conditions: [{type: Ready, status: \"True\"}]}\n";
  return y;
}

constexpr int kReleases = 40;
constexpr std::size_t kReleaseBytes = 1 << 20;

// A namespace of a Helm release: a deployment whose two pods mount a config map and take a
// secret, beside the release's 40 history Secrets of 1 MB each, which no graph shows. JSON Lists
// (the fake reads them without the YAML parser), a release Secret in each after the first.
std::vector<std::string> HelmFixture() {
  boost::json::array items;
  items.push_back(
      boost::json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"helm"}})"));
  items.push_back(boost::json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"app","namespace":"helm","uid":"dep-app"},"spec":{"selector":{"matchLabels":{"app":"app"}},"template":{"metadata":{"labels":{"app":"app"}},"spec":{"containers":[{"name":"app","image":"nginx:1.27"}]}}}})"));
  items.push_back(boost::json::parse(
      R"({"apiVersion":"apps/v1","kind":"ReplicaSet","metadata":{"name":"app-1","namespace":"helm","uid":"rs-app-1","ownerReferences":[{"apiVersion":"apps/v1","kind":"Deployment","name":"app","uid":"dep-app","controller":true}]},"spec":{"selector":{"matchLabels":{"app":"app"}},"template":{"metadata":{"labels":{"app":"app"}},"spec":{"containers":[{"name":"app","image":"nginx:1.27"}]}}}})"));
  for (const char* pod : {"app-1-a", "app-1-b"})
    items.push_back(boost::json::parse(
        std::string(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")") + pod +
        R"(","namespace":"helm","labels":{"app":"app"},"ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"app-1","uid":"rs-app-1","controller":true}]},"spec":{"volumes":[{"name":"c","configMap":{"name":"app-conf"}}],"containers":[{"name":"app","image":"nginx:1.27","envFrom":[{"secretRef":{"name":"app-secret"}}]}]}})"));
  items.push_back(boost::json::parse(
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"app","namespace":"helm"},"spec":{"selector":{"app":"app"},"ports":[{"port":80}]}})"));
  items.push_back(boost::json::parse(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"app-conf","namespace":"helm"},"data":{"k":"v"}})"));
  items.push_back(boost::json::parse(
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"app-secret","namespace":"helm"},"data":{"k":"dg=="}})"));
  auto list = [](boost::json::array items) {
    return boost::json::serialize(
        boost::json::object{{"apiVersion", "v1"}, {"kind", "List"}, {"items", std::move(items)}});
  };
  std::vector<std::string> out{list(std::move(items))};
  const std::string release(kReleaseBytes, 'H');  // base64 text of a gzipped release
  for (int v = 1; v <= kReleases; ++v)
    out.push_back(list(boost::json::array{boost::json::object{
        {"apiVersion", "v1"},
        {"kind", "Secret"},
        {"type", "helm.sh/release.v1"},
        {"metadata",
         {{"name", "sh.helm.release.v1.app.v" + std::to_string(v)},
          {"namespace", "helm"},
          {"labels", {{"owner", "helm"}, {"name", "app"}, {"version", std::to_string(v)}}}}},
        {"data", {{"release", release}}}}}));
  return out;
}

template <class F>
double Millis(F&& f) {
  const auto start = steady_clock::now();
  f();
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One graph (or the plain list) of the Helm namespace `rounds` times in this process, a child
// of the bench started for it so that its peak memory is its own: prints
// "<median ms> <peak kB> <kB before> <nodes or items>".
int HelmChild(const std::string& what, const std::string& kubeconfig_file, int rounds) {
  std::ifstream in(kubeconfig_file);
  std::stringstream text;
  text << in.rdbuf();
  auto kubeconfig = zx::kube::ParseKubeconfig(text.str());
  if (!kubeconfig) return 1;
  auto config = zx::kube::RestConfigFromKubeconfig(*kubeconfig);
  if (!config) return 1;
  config->qps = 0;
  config->timeout = milliseconds(120000);
  zx::kube::IoThread io(1);
  const ResourceIdentifier app("helm", "apps", "v1", "deployments", "app");
  auto graph = [&](bool attack) {
    auto task = [](zx::kube::RestConfig c, ResourceIdentifier id,
                   bool a) -> boost::asio::awaitable<std::size_t> {
      Controller controller(c, std::make_shared<zx::kube::Cancellation>());
      if (a) {
        auto g = co_await controller.GetGraphNodes(true, id);
        co_return g ? g->Nodes.size() : 0;
      }
      auto g = co_await controller.GetDeepDependencyGraph(id);
      co_return g ? g->Nodes.size() : 0;
    };
    return io.Run(task(*config, app, attack));
  };
  auto secrets = [&] {
    auto task = [](std::shared_ptr<zx::kube::RestClient> c) -> boost::asio::awaitable<std::size_t> {
      const zx::kube::ResourceClient r = c->Resource({"", "v1", "secrets"}).Namespace("helm");
      const zx::kube::ListOptions options;
      auto list = co_await r.ListAll(options);
      co_return list && list->contains("items") ? list->at("items").as_array().size() : 0;
    };
    auto client = zx::kube::RestClient::Create(io.executor(), *config);
    const std::size_t n = io.Run(task(*client));
    (*client)->transport().Shutdown();
    return n;
  };
  const long before = zx::bench::PeakRssKiB();
  std::vector<double> times;
  std::size_t count = 0;
  for (int i = 0; i < rounds; ++i)
    times.push_back(Millis([&] {
      count = what == "attack" ? graph(true) : what == "dependency" ? graph(false) : secrets();
    }));
  std::printf("%.1f %ld %ld %zu\n", Median(times), zx::bench::PeakRssKiB(), before, count);
  return 0;
}

// The size of the reply body to a read the fake logged, asked again the same way (curl).
std::size_t ReplyBytes(zx::testing::FakeApiServer& fake, const zx::testing::FakeRequest& q) {
  if (q.method != "GET" || q.query.find("watch=") != std::string::npos) return 0;
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}"};
  if (auto accept = q.headers.find("accept"); accept != q.headers.end()) {
    argv.push_back("-H");
    argv.push_back("Accept: " + accept->second);
  }
  argv.push_back(fake.url() + q.path + (q.query.empty() ? "" : "?" + q.query));
  zx::Subprocess curl(argv);
  curl.Timeout(minutes(1));
  auto out = curl.Run();
  return out ? std::strtoull(out->out.c_str(), nullptr, 10) : 0;
}

// The attack path and the dependency graph of the Helm namespace's deployment, each in a child
// process: time, peak memory, the bytes of the replies it read per graph (the fake's log of its
// reads, asked again), and the fake's count of secret reads that asked for whole objects;
// beside them one plain list of the namespace's secrets (what a graph that reads them whole
// costs).
void HelmFigures(const char* self, zx::testing::FakeApiServer& fake, int rounds) {
  auto file = fake.WriteKubeconfig(fake.dir() / "helm-kubeconfig");
  if (!file) return;
  std::printf("helm namespace, %d release Secrets of %zu kB each (median of %d):\n", kReleases,
              kReleaseBytes / 1024, rounds);
  for (const char* what : {"attack", "dependency", "secrets"}) {
    (void)fake.ClearRequests();
    zx::Subprocess child({self, "--helm-child", what, file->string(), std::to_string(rounds)});
    child.Timeout(minutes(5));
    auto out = child.Run();
    double ms = 0;
    long peak = 0, start = 0;
    std::size_t count = 0;
    if (out) std::sscanf(out->out.c_str(), "%lf %ld %ld %zu", &ms, &peak, &start, &count);
    std::size_t reads = 0, whole = 0;
    double bytes = 0;
    if (auto reqs = fake.Requests())
      for (const auto& q : *reqs) {
        bytes += static_cast<double>(ReplyBytes(fake, q));
        if (q.path.find("/secrets") == std::string::npos) continue;
        ++reads;
        auto accept = q.headers.find("accept");
        if (accept == q.headers.end() ||
            accept->second.find("as=PartialObjectMetadata") == std::string::npos)
          ++whole;
      }
    const char* name = std::string(what) == "attack"       ? "attack-path canvas"
                       : std::string(what) == "dependency" ? "dependency graph"
                                                           : "plain list of the secrets";
    std::printf(
        "  %-26s %7.1f ms  peak RSS %6.1f MB (%5.1f MB before)  %3zu %s  read %6.2f MB each  "
        "secret reads %zu, whole %zu (target 0 for a graph)\n",
        name, ms, peak / 1024.0, start / 1024.0, count,
        std::string(what) == "secrets" ? "items" : "nodes", bytes / rounds / 1e6, reads, whole);
  }
  // The floor of a graph's time here: the fake's own answer to the metadata list of the
  // secrets, which walks every Secret whole.
  std::vector<double> floor;
  for (int i = 0; i < rounds; ++i)
    floor.push_back(Millis([&] {
      zx::Subprocess curl({"curl", "-s", "-o", "/dev/null", "-H",
                           "Accept: " + std::string(zx::kube::kMetadataListAccept),
                           fake.url() + "/api/v1/namespaces/helm/secrets"});
      curl.Timeout(minutes(1));
      (void)curl.Run();
    }));
  std::printf("  %-26s %7.1f ms  (curl)\n", "the fake's metadata list", Median(floor));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--helm-child")
    return HelmChild(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  zx::testing::FakeApiServerOptions options;
  options.controllers = false;
  auto fake = zx::testing::FakeApiServer::Start(options);
  if (!fake) {
    std::fprintf(stderr, "fake API server: %s\n", fake.error().what().c_str());
    return 1;
  }
  if (zx::Status s = (*fake)->Seed(NodeFixture()); !s.ok()) {
    std::fprintf(stderr, "seeding the node: %s\n", s.error().what().c_str());
    return 1;
  }
  for (const std::string& part : HelmFixture())
    if (zx::Status s = (*fake)->Seed(part); !s.ok()) {
      std::fprintf(stderr, "seeding the Helm namespace: %s\n", s.error().what().c_str());
      return 1;
    }
  if (zx::Status s = (*fake)->Seed(Fixture()); !s.ok()) {
    std::fprintf(stderr, "seeding: %s\n", s.error().what().c_str());
    return 1;
  }
  auto yaml = (*fake)->KubeconfigYaml();
  auto kubeconfig = zx::kube::ParseKubeconfig(*yaml);
  auto config = zx::kube::RestConfigFromKubeconfig(*kubeconfig);
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().what().c_str());
    return 1;
  }
  config->qps = 0;
  config->timeout = milliseconds(120000);
  zx::kube::IoThread io(1);

  HelmFigures(argv[0], **fake, rounds);

  // Plain lists of every kind in the namespace: the same 5,000 objects.
  const std::vector<zx::kube::GroupVersionResource> kinds = {
      {"apps", "v1", "deployments"},
      {"apps", "v1", "replicasets"},
      {"", "v1", "pods"},
      {"", "v1", "services"},
      {"networking.k8s.io", "v1", "ingresses"},
      {"", "v1", "configmaps"},
      {"", "v1", "secrets"}};
  auto listAll = [&] {
    auto client = zx::kube::RestClient::Create(io.executor(), *config);
    std::size_t items = 0;
    for (const auto& gvr : kinds) {
      auto task = [](std::shared_ptr<zx::kube::RestClient> c,
                     zx::kube::GroupVersionResource g) -> boost::asio::awaitable<std::size_t> {
        const zx::kube::ResourceClient r = c->Resource(g).Namespace("bench");
        const zx::kube::ListOptions options;
        auto list = co_await r.ListAll(options);
        co_return list && list->contains("items") ? list->at("items").as_array().size() : 0;
      };
      items += io.Run(task(*client, gvr));
    }
    (*client)->transport().Shutdown();
    return items;
  };

  const ResourceIdentifier deployment("bench", "apps", "v1", "deployments", "web");
  struct Graph {
    const char* name;
    double target;
    std::function<std::size_t()> build;  // nodes
    std::vector<double> times;
    std::size_t requests = 0, nodes = 0, edges = 0;
  };
  auto canvas = [&](bool attack) {
    return [&, attack]() -> std::size_t {
      auto task = [](zx::kube::RestConfig c, bool a,
                     ResourceIdentifier id) -> boost::asio::awaitable<std::size_t> {
        Controller controller(c, std::make_shared<zx::kube::Cancellation>());
        auto g = co_await controller.GetGraphNodes(a, id);
        co_return g ? g->Nodes.size() * 100000 + g->Edges.size() : 0;
      };
      return io.Run(task(*config, attack, deployment));
    };
  };
  auto dependency = [&]() -> std::size_t {
    auto task = [](zx::kube::RestConfig c,
                   ResourceIdentifier id) -> boost::asio::awaitable<std::size_t> {
      Controller controller(c, std::make_shared<zx::kube::Cancellation>());
      auto g = co_await controller.GetDeepDependencyGraph(id);
      co_return g ? g->Nodes.size() * 100000 + g->Edges.size() : 0;
    };
    return io.Run(task(*config, deployment));
  };
  std::vector<Graph> graphs = {{"canvas", 3, canvas(false), {}},
                               {"attack-path canvas", 6, canvas(true), {}},
                               {"dependency graph", 6, dependency, {}}};

  std::vector<double> baseline;
  std::size_t listed = 0;
  (void)listAll();  // warm the fake
  for (int r = 0; r < rounds; ++r) {
    baseline.push_back(Millis([&] { listed = listAll(); }));
    for (Graph& g : graphs) {
      (void)(*fake)->ClearRequests();
      std::size_t shape = 0;
      g.times.push_back(Millis([&] { shape = g.build(); }));
      if (auto reqs = (*fake)->Requests()) g.requests = reqs->size();
      g.nodes = shape / 100000;
      g.edges = shape % 100000;
    }
  }
  const double base = Median(baseline);
  std::printf(
      "namespace objects listed: %zu; plain ListAll of every kind: %.1f ms (median of %d)\n",
      listed, base, rounds);
  for (const Graph& g : graphs) {
    const double t = Median(g.times);
    std::printf(
        "%-20s %8.1f ms  %5.2fx lists (target <= %.0fx)  %5zu requests  %4zu nodes  %4zu edges\n",
        g.name, t, t / base, g.target, g.requests, g.nodes, g.edges);
  }

  // The node's canvas, read as it is now and, beside it, with a GET for each object a list
  // already brought (as graphs were read before). Each round runs the floor (the one list of the
  // node's pods alone), the old read and the new one, the old first in one round and the new
  // first in the next, so that the machine's load weighs on both alike; the speed-up is given
  // by medians, by minimums and as the median of each round's own ratio.
  const ResourceIdentifier node("", "", "v1", "nodes", "worker-1");
  struct NodeRun {
    const char* name;
    bool getEachObject;
    std::vector<double> times;
    std::size_t requests = 0, bytes = 0, nodes = 0;
  };
  const int nodeRounds = std::max(rounds, 7);
  NodeRun before{"GET per object (old)", true, {}}, now{"lists only (new)", false, {}};
  auto runNode = [&](NodeRun& run) {
    auto task = [](zx::kube::RestConfig c, ResourceIdentifier id, bool each,
                   NodeRun& out) -> boost::asio::awaitable<int> {
      Controller controller(c, std::make_shared<zx::kube::Cancellation>());
      controller.getEachObject = each;
      auto g = co_await controller.GetGraphNodes(false, id);
      if (!g) co_return 0;
      out.bytes = zephranox::canvas::EncodeGraph(*g).size();
      out.nodes = g->Nodes.size();
      co_return 0;
    };
    (void)(*fake)->ClearRequests();
    run.times.push_back(Millis([&] { (void)io.Run(task(*config, node, run.getEachObject, run)); }));
    if (auto reqs = (*fake)->Requests()) run.requests = reqs->size();
  };
  auto podList = [&] {
    auto task = [](std::shared_ptr<zx::kube::RestClient> c) -> boost::asio::awaitable<int> {
      const zx::kube::ResourceClient pods = c->Resource({"", "v1", "pods"});
      zx::kube::ListOptions options;
      options.field_selector = "spec.nodeName=worker-1,status.phase=Running";
      options.limit = 5000;
      auto list = co_await pods.ListAll(options);
      co_return list ? 1 : 0;
    };
    auto client = zx::kube::RestClient::Create(io.executor(), *config);
    const double t = Millis([&] { (void)io.Run(task(*client)); });
    (*client)->transport().Shutdown();
    return t;
  };
  std::vector<double> podListTimes, ratios;
  runNode(now);  // warm both paths once, unmeasured
  runNode(before);
  before.times.clear();
  now.times.clear();
  for (int r = 0; r < nodeRounds; ++r) {
    podListTimes.push_back(podList());
    if (r % 2) {
      runNode(now);
      runNode(before);
    } else {
      runNode(before);
      runNode(now);
    }
    ratios.push_back(before.times.back() / now.times.back());
  }
  auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("node canvas, %d running pods (%d rounds, old and new interleaved):\n", kNodePods,
              nodeRounds);
  std::printf("  %-22s min %7.1f ms  median %7.1f ms\n", "its pods' list alone",
              least(podListTimes), Median(podListTimes));
  for (const NodeRun* run : {&before, &now})
    std::printf(
        "  %-22s min %7.1f ms  median %7.1f ms  %5zu requests  %8zu reply bytes  %5zu nodes\n",
        run->name, least(run->times), Median(run->times), run->requests, run->bytes, run->nodes);
  std::printf(
      "  speed-up old/new (target >= 5x): %.1fx by medians, %.1fx by minimums, %.1fx median "
      "of the rounds' own (lowest %.1fx)\n",
      Median(before.times) / Median(now.times), least(before.times) / least(now.times),
      Median(ratios), least(ratios));
  std::printf("  requests of the new read: %zu (target <= 10)\n", now.requests);
  return 0;
}
