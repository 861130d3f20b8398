// The canvas and dependency routes against the fake API server, with the service's router in
// process and TZ=UTC. Each case seeds (or applies with kubectl) a small fixture of its own
// namespace and compares the graph's node ids, edges and order with a table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/handlers/graphs_handler.h"
#include "zx/base/subprocess.h"
#include "zx/testing/service_fixture.h"

namespace zephranox {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using zx::testing::FakeFault;
using zx::testing::HttpReply;
using zx::testing::ServiceFixture;

// The whole file as text, from the directory that the build passes in ZX_GRAPHS_FIXTURES. A file
// that cannot be opened gives an empty string.
std::string Fixture(const std::string& name) {
  std::ifstream in(fs::path(ZX_GRAPHS_FIXTURES) / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The request body that both routes take. Cluster-scoped kinds such as nodes are asked for with an
// empty namespace, and the core group is the empty string.
std::string Body(const std::string& ns, const std::string& group, const std::string& version,
                 const std::string& type, const std::string& name) {
  return json::serialize(json::object{{"namespace", ns},
                                      {"group", group},
                                      {"version", version},
                                      {"resource_type", type},
                                      {"resource_name", name}});
}

// A graph's reply as lists that read well in a failure message.
struct Graph {
  // Filled for any reply. The document and the two lists are filled only for a 200, so a test
  // asserts the status before it looks at them.
  int status = 0;
  std::string body;
  json::object doc;
  // In the order of the reply, which the tests compare as well as the content.
  std::vector<std::string> nodes;
  std::vector<std::string> edges;  // "source -label-> target"

  // The pointer leads into doc, so it is valid only as long as this Graph. An id that is not drawn
  // gives null, but a Graph from a failed reply has no "nodes" member and at() throws.
  const json::object* Node(const std::string& id) const {
    for (const auto& n : doc.at("nodes").as_array())
      if (n.at("id").as_string() == id) return &n.as_object();
    return nullptr;
  }
  // Compares the whole text, so source, label and target must all match.
  bool HasEdge(const std::string& e) const {
    return std::find(edges.begin(), edges.end(), e) != edges.end();
  }
};

// Turns a reply into a Graph and checks on the way what must hold for any graph: numbered edges,
// unique node ids and no edge with a missing end. Every test that parses a reply gets these
// checks.
Graph Parse(const HttpReply& r) {
  Graph g;
  g.status = r.status;
  g.body = r.body;
  // An error body need not be JSON, as "404 page not found" shows, so it is kept only as text.
  if (r.status != 200) return g;
  g.doc = json::parse(r.body).as_object();
  for (const auto& n : g.doc.at("nodes").as_array()) g.nodes.emplace_back(n.at("id").as_string());
  int i = 0;
  for (const auto& e : g.doc.at("edges").as_array()) {
    ++i;
    // The counter is raised first, so the ids start at edge-1.
    EXPECT_EQ(e.at("id").as_string(), "edge-" + std::to_string(i));  // gapless, in list order
    EXPECT_EQ(e.at("type").as_string(), "smoothstep");
    g.edges.push_back(std::string(e.at("source").as_string()) + " -" +
                      std::string(e.at("label").as_string()) + "-> " +
                      std::string(e.at("target").as_string()));
  }
  // One node per id, and edges only between nodes of the reply.
  std::set<std::string> ids(g.nodes.begin(), g.nodes.end());
  // A set drops duplicates, so the sizes differ as soon as one id occurs twice.
  EXPECT_EQ(ids.size(), g.nodes.size()) << r.body;
  for (const auto& e : g.doc.at("edges").as_array()) {
    EXPECT_TRUE(ids.count(std::string(e.at("source").as_string()))) << e;
    EXPECT_TRUE(ids.count(std::string(e.at("target").as_string()))) << e;
  }
  return g;
}

// The GETs of single objects of `collection` (such as "/api/v1/namespaces/g-dep/pods/") in the
// fake's request log.
std::vector<std::string> ObjectReads(zx::testing::FakeApiServer& fake,
                                     const std::string& collection) {
  // A path counts when it starts with the collection and has no further slash. With ".../pods/"
  // that takes ".../pods/api-1-a" but not ".../pods/api-1-a/log". Given without its final slash,
  // as ".../configmaps", it counts the list request instead, because the path of an object has a
  // slash after that prefix.
  std::vector<std::string> out;
  auto requests = fake.Requests();
  EXPECT_TRUE(requests.ok());
  // EXPECT does not leave the function, so the missing log must not be dereferenced below.
  if (!requests.ok()) return out;
  for (const auto& r : *requests)
    if (r.method == "GET" && r.path.rfind(collection, 0) == 0 &&
        r.path.find('/', collection.size()) == std::string::npos)
      out.push_back(r.path);
  return out;
}

// The reads of config maps and secrets in the fake's request log that asked for whole objects
// (a graph shows only their metadata; a Secret's values are never to be read for one).
std::vector<std::string> WholeConfigurationReads(zx::testing::FakeApiServer& fake) {
  std::vector<std::string> out;
  auto requests = fake.Requests();
  EXPECT_TRUE(requests.ok());
  if (!requests.ok()) return out;
  for (const auto& r : *requests) {
    if (r.method != "GET" || (r.path.find("/secrets") == std::string::npos &&
                              r.path.find("/configmaps") == std::string::npos))
      continue;
    // Header names are looked up in lower case. A request without an Accept header counts as a
    // read of whole objects.
    auto accept = r.headers.find("accept");
    // Only the list form of the metadata type is accepted, so a GET of one config map or secret is
    // reported whatever its Accept header.
    if (accept == r.headers.end() ||
        accept->second.find("as=PartialObjectMetadataList") == std::string::npos)
      out.push_back(r.path);
  }
  return out;
}

// Two lower-case digits for each byte: "b" is 0x62 and gives "62". The image nodes have ids made
// of "image-" and the image name in this form. The unsigned char keeps the shift from yielding a
// negative index.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Holds the one service and fake API server that all GraphsTest cases share. What a case seeds
// stays there for the later ones, which is why the fixtures use namespaces of their own, and names
// such as g-viewer for cluster-scoped objects.
class GraphsEnv {
 public:
  static ServiceFixture& Service() {
    // Built on first use and never deleted, so no teardown runs at exit.
    static ServiceFixture* service = [] {
      // The service runs in this process and formats creation times in the local zone, so the zone
      // is set before it starts.
      setenv("TZ", "UTC", 1);
      tzset();
      zx::testing::ServiceFixtureOptions options;
      options.fake = zx::testing::FakeApiServerOptions{};
      // Adds the context "broken", for which ErrorReplies expects a 500 from the canvas route.
      options.load = [](kubeconfig::ContextStore& store) {
        // A context whose REST configuration cannot be built.
        (void)store.AddContextWithKeyAndTTL(std::make_shared<kubeconfig::Context>(), "broken",
                                            std::chrono::hours(1));
      };
      // Mounts a second graphs handler under /bare, with a default feature context. ErrorReplies
      // expects both of its routes to answer 500.
      options.routes = [](zx::http::Router& router) {
        // The graph routes of a service without a cluster manager.
        feature::Context bare;
        auto handler = std::make_shared<handlers::GraphsHandler>(bare);
        zx::http::RouteGroup group = router.Group("/bare/api/v1");
        handler->Routes(group);
      };
      auto* s = new ServiceFixture(std::move(options));
      s->Start();
      // Hand-made owners and pods stay as seeded; pods still become Running.
      EXPECT_TRUE(s->fake()->Set("workloadController", "off").ok());
      return s;
    }();
    return *service;
  }
};

// The fixture for cases with hand-made objects. Both references point to the shared environment,
// so constructing a case costs no new server.
class GraphsTest : public ::testing::Test {
 protected:
  ServiceFixture& service_ = GraphsEnv::Service();
  zx::testing::FakeApiServer& fake_ = *GraphsEnv::Service().fake();

  // ASSERT needs a function that returns void, and on failure it leaves only this helper and not
  // the test that called it.
  void Seed(const std::string& fixture) {
    zx::Status s = fake_.Seed(Fixture(fixture));
    ASSERT_TRUE(s.ok()) << s.error().what();
  }
  // With attack set, the query asks for the containers, accounts, services and configuration
  // around the workload as well.
  Graph Canvas(const std::string& body, bool attack = false, const std::string& cluster = "fake") {
    return Parse(service_.Call(
        "POST", "/api/v1/cluster/" + cluster + "/canvas" + (attack ? "?query=attack-path" : ""),
        body, {{"Content-Type", "application/json"}}));
  }
  Graph Dependency(const std::string& body) {
    return Parse(service_.Call("POST", "/api/v1/cluster/fake/dependency", body,
                               {{"Content-Type", "application/json"}}));
  }
  // The faults live in the shared fake, so one left behind would break later cases that read the
  // same path. Seeded objects are not removed.
  void TearDown() override { (void)fake_.ClearFaults(); }
};

// A stateful set draws its controller revisions first and then its pods, both straight from the
// set.
TEST_F(GraphsTest, StatefulSetRevisionsAndPods) {
  Seed("statefulset.yaml");
  // Seeding is itself traffic to the fake, so the log is emptied to leave only the reads of the
  // canvas.
  ASSERT_TRUE(fake_.ClearRequests().ok());
  Graph g = Canvas(Body("g-sts", "apps", "v1", "statefulsets", "db"));
  ASSERT_EQ(g.status, 200) << g.body;
  // The owned objects are found by their owner references: metadata only for these two.
  EXPECT_EQ(WholeConfigurationReads(fake_), std::vector<std::string>{});
  // The order is part of the contract: the root, then the two revisions, then the two pods, each
  // group by name.
  EXPECT_EQ(g.nodes, (std::vector<std::string>{
                         "node-statefulset-db", "node-controllerrevision-db-7c9",
                         "node-controllerrevision-db-8d0", "node-pod-db-0", "node-pod-db-1"}));
  EXPECT_EQ(g.edges, (std::vector<std::string>{
                         "node-statefulset-db -tracks-> node-controllerrevision-db-7c9",
                         "node-statefulset-db -tracks-> node-controllerrevision-db-8d0",
                         "node-statefulset-db -manages-> node-pod-db-0",
                         "node-statefulset-db -manages-> node-pod-db-1"}));
  const json::object& main = *g.Node("node-statefulset-db");
  EXPECT_EQ(main.at("type").as_string(), "resource");
  const json::object& data = main.at("data").as_object();
  // This set has no labels, and the reply says so with a JSON null and not with an empty object.
  EXPECT_EQ(data.at("labels"), nullptr);
  EXPECT_EQ(data.at("resourceType").as_string(), "statefulsets");
  // The creation time in the service's zone (UTC here) and the age of the same moment.
  const std::string created(data.at("createdAt").as_string());
  // The expected text has 29 characters: 19 for date and time and 10 for " +0000 UTC". The actual
  // time depends on when the test ran, so only the length and the zone are compared.
  EXPECT_EQ(created.size(), std::string("2026-01-01 00:00:00 +0000 UTC").size()) << created;
  EXPECT_EQ(created.substr(19), " +0000 UTC");
  EXPECT_TRUE(data.at("status").as_object().contains("age"));
}

// Covers the batch kinds and the containers. A daemon set and a job manage their pods directly,
// while a cron job reaches its pod through the job it created.
TEST_F(GraphsTest, DaemonSetJobAndCronJob) {
  Seed("batch.yaml");
  // Containers with the same image share one node, so its id is needed in both the node list and
  // the edges.
  const std::string image = "image-" + Hex("busybox:1.36");
  struct Case {
    std::string body;
    bool attack;
    std::vector<std::string> nodes, edges;
  };
  const Case cases[] = {
      {Body("g-batch", "apps", "v1", "daemonsets", "agent"),
       true,
       // Containers follow their pod; the two containers share one image node.
       {"node-daemonset-agent", "node-pod-agent-x", "container-agent-x-main-0", image,
        "container-agent-x-side-1"},
       {"node-daemonset-agent -manages-> node-pod-agent-x",
        "node-pod-agent-x -contains-> container-agent-x-main-0",
        "container-agent-x-main-0 -uses-> " + image,
        "node-pod-agent-x -contains-> container-agent-x-side-1",
        "container-agent-x-side-1 -uses-> " + image}},
      {Body("g-batch", "batch", "v1", "jobs", "once"),
       false,
       {"node-job-once", "node-pod-once-abc"},
       {"node-job-once -manages-> node-pod-once-abc"}},
      {Body("g-batch", "batch", "v1", "cronjobs", "nightly"),
       false,
       {"node-cronjob-nightly", "node-job-nightly-100", "node-pod-nightly-100-p"},
       {"node-cronjob-nightly -creates-> node-job-nightly-100",
        "node-job-nightly-100 -manages-> node-pod-nightly-100-p"}},
  };
  for (const Case& c : cases) {
    // Adds the request body to any failure message, since all rows fail on the same lines.
    SCOPED_TRACE(c.body);
    Graph g = Canvas(c.body, c.attack);
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.nodes, c.nodes);
    EXPECT_EQ(g.edges, c.edges);
  }
  // A pod is drawn alone, attack path or not; "core" is the core group.
  for (bool attack : {false, true}) {
    // The group is given as "core" here and as an empty string in other cases; both must find the
    // pod.
    Graph pod = Canvas(Body("g-batch", "core", "v1", "pods", "agent-x"), attack);
    ASSERT_EQ(pod.status, 200) << pod.body;
    EXPECT_EQ(pod.nodes, (std::vector<std::string>{"node-pod-agent-x"}));
    EXPECT_TRUE(pod.edges.empty());
    // Looks at the raw text, because a client that loops over the edges needs an empty list there
    // and not null.
    EXPECT_NE(pod.body.find("\"edges\":[]"), std::string::npos);
  }
}

// A service leads to its endpoint slices and, by a separate list, to its pods. The second half
// shows that these two reads fail independently.
TEST_F(GraphsTest, ServiceSlicesAndPods) {
  Seed("service.yaml");
  const std::string body = Body("g-svc", "", "v1", "services", "web");
  Graph g = Canvas(body);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.nodes, (std::vector<std::string>{"node-service-web", "node-endpointslice-web-abc",
                                               "node-pod-web-a", "node-pod-web-b"}));
  EXPECT_EQ(g.edges, (std::vector<std::string>{
                         "node-service-web -tracks-endpoints-> node-endpointslice-web-abc",
                         "node-service-web -routes-to-> node-pod-web-a",
                         "node-service-web -routes-to-> node-pod-web-b"}));
  // The service's node carries its spec beside its status.
  const json::object& replicas =
      g.Node("node-service-web")->at("data").at("status").at("replicas").as_object();
  // A service has no replica counts; the same place in its node holds the type and the ports.
  EXPECT_EQ(replicas.at("type").as_string(), "ClusterIP");
  EXPECT_EQ(replicas.at("ports").at(0).at("port").as_int64(), 80);

  // The slice list failing still gives the pods, which come from their list alone.
  ASSERT_TRUE(
      fake_
          .InjectFault({.method = "GET",
                        .path = "^/apis/discovery.k8s.io/v1/namespaces/g-svc/endpointslices",
                        .status = 503})
          .ok());
  // Drops the reads of the first canvas, so that the check at the end concerns only the canvas
  // with the fault.
  ASSERT_TRUE(fake_.ClearRequests().ok());
  Graph partial = Canvas(body);
  // The failed slice list costs one node and one edge but not the reply, which stays a 200.
  ASSERT_EQ(partial.status, 200) << partial.body;
  EXPECT_EQ(partial.nodes,
            (std::vector<std::string>{"node-service-web", "node-pod-web-a", "node-pod-web-b"}));
  EXPECT_EQ(partial.edges,
            (std::vector<std::string>{"node-service-web -routes-to-> node-pod-web-a",
                                      "node-service-web -routes-to-> node-pod-web-b"}));
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-svc/pods/"), std::vector<std::string>{});
}

// Pods on a node come from any namespace, and only the running ones are drawn.
TEST_F(GraphsTest, NodeShowsRunningPodsOfEveryNamespace) {
  Seed("node.yaml");
  // Wait for the fake's pod controller to run the two pods that are not held.
  for (const char* path :
       {"/api/v1/namespaces/g-node-a/pods/run-1", "/api/v1/namespaces/g-node-b/pods/run-2"}) {
    bool running = false;
    // Up to 200 tries at 25 ms, so about 5 seconds of waiting. Without it the canvas could be
    // asked for before the pods run, and they would be missing.
    for (int i = 0; i < 200 && !running; ++i) {
      auto obj = fake_.GetObject(path);
      // The quotes belong to the search, so it matches the JSON value "Running" and not a longer
      // word that contains it.
      running = obj && obj->find("\"Running\"") != std::string::npos;
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(running) << path;
  }
  ASSERT_TRUE(fake_.ClearRequests().ok());
  Graph g = Canvas(Body("", "", "v1", "nodes", "worker-7"));
  ASSERT_EQ(g.status, 200) << g.body;
  // The root has no namespace, so each pod's id carries its own, as in g-node-a/run-1. Two pods of
  // the same name in different namespaces therefore stay two nodes.
  EXPECT_EQ(g.nodes, (std::vector<std::string>{"node-node-worker-7", "node-pod-g-node-a/run-1",
                                               "node-pod-g-node-b/run-2"}));
  EXPECT_EQ(g.edges,
            (std::vector<std::string>{"node-node-worker-7 -running-> node-pod-g-node-a/run-1",
                                      "node-node-worker-7 -running-> node-pod-g-node-b/run-2"}));
  // The node and one list of its pods: no pod is read on its own.
  auto requests = fake_.Requests();
  ASSERT_TRUE(requests.ok());
  std::vector<std::string> asked;
  // The question mark is added even when there is no query, hence the one at the end of the first
  // expected line.
  for (const auto& r : *requests) asked.push_back(r.method + " " + r.path + "?" + r.query);
  // Decoded, the selector reads spec.nodeName=worker-7,status.phase=Running, so the API server
  // does the filtering. An exact list of two requests also catches any extra read.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "GET /api/v1/nodes/worker-7?",
                       "GET /api/v1/pods?fieldSelector=spec.nodeName%3Dworker-7%2Cstatus.phase%"
                       "3DRunning&limit=5000"}));
}

// Starts from each RBAC kind in turn. The same objects are joined by other labels and directions
// depending on the root: the role "reader" shows accounts with binds-to edges into the binding,
// while the account "builder" shows bound-by edges out to it.
TEST_F(GraphsTest, RbacChains) {
  Seed("rbac.yaml");
  const std::string rbac = "rbac.authorization.k8s.io";
  struct Case {
    std::string body;
    std::vector<std::string> nodes, edges;
  };
  // An object in the root's own namespace has a bare name in its id, such as builder, and one from
  // elsewhere is prefixed, such as g-rbac-b/other. A root without a namespace has the prefix on
  // every namespaced object.
  const Case cases[] = {
      {Body("g-rbac-a", rbac, "v1", "roles", "reader"),
       {"node-role-reader", "node-rolebinding-read-binding", "node-serviceaccount-builder",
        "node-serviceaccount-g-rbac-b/other"},
       {"node-role-reader -grant-permissions-> node-rolebinding-read-binding",
        "node-serviceaccount-builder -binds-to-> node-rolebinding-read-binding",
        "node-serviceaccount-g-rbac-b/other -binds-to-> node-rolebinding-read-binding"}},
      // Two role bindings of one name in two namespaces are two nodes; the role bindings point
      // at the cluster role, the cluster role at its cluster role binding.
      {Body("", rbac, "v1", "clusterroles", "g-viewer"),
       {"node-clusterrole-g-viewer", "node-rolebinding-g-rbac-a/view",
        "node-serviceaccount-g-rbac-a/builder", "node-rolebinding-g-rbac-b/view",
        "node-serviceaccount-g-rbac-b/other", "node-clusterrolebinding-g-view-all"},
       {"node-rolebinding-g-rbac-a/view -uses-permissions-> node-clusterrole-g-viewer",
        "node-rolebinding-g-rbac-a/view -binds-to-> node-serviceaccount-g-rbac-a/builder",
        "node-rolebinding-g-rbac-b/view -uses-permissions-> node-clusterrole-g-viewer",
        "node-rolebinding-g-rbac-b/view -binds-to-> node-serviceaccount-g-rbac-b/other",
        "node-clusterrole-g-viewer -uses-permissions-> node-clusterrolebinding-g-view-all",
        "node-serviceaccount-g-rbac-a/builder -binds-to-> node-clusterrolebinding-g-view-all"}},
      {Body("g-rbac-a", rbac, "v1", "rolebindings", "read-binding"),
       {"node-rolebinding-read-binding", "node-role-reader", "node-serviceaccount-builder",
        "node-serviceaccount-g-rbac-b/other"},
       {"node-role-reader -grant-permissions-> node-rolebinding-read-binding",
        "node-serviceaccount-builder -binds-to-> node-rolebinding-read-binding",
        "node-serviceaccount-g-rbac-b/other -binds-to-> node-rolebinding-read-binding"}},
      {Body("", rbac, "v1", "clusterrolebindings", "g-view-all"),
       {"node-clusterrolebinding-g-view-all", "node-clusterrole-g-viewer",
        "node-serviceaccount-g-rbac-a/builder"},
       {"node-clusterrole-g-viewer -uses-permissions-> node-clusterrolebinding-g-view-all",
        "node-serviceaccount-g-rbac-a/builder -binds-to-> node-clusterrolebinding-g-view-all"}},
      {Body("g-rbac-a", "", "v1", "serviceaccounts", "builder"),
       {"node-serviceaccount-builder", "node-rolebinding-read-binding", "node-role-reader",
        "node-rolebinding-view", "node-clusterrole-g-viewer", "node-clusterrolebinding-g-view-all",
        "node-pod-build-1"},
       {"node-serviceaccount-builder -bound-by-> node-rolebinding-read-binding",
        "node-role-reader -grant-permissions-> node-rolebinding-read-binding",
        "node-serviceaccount-builder -bound-by-> node-rolebinding-view",
        "node-clusterrole-g-viewer -grant-permissions-> node-rolebinding-view",
        "node-serviceaccount-builder -bound-by-> node-clusterrolebinding-g-view-all",
        "node-clusterrole-g-viewer -grant-permissions-> node-clusterrolebinding-g-view-all",
        "node-serviceaccount-builder -used-by-> node-pod-build-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Graph g = Canvas(c.body);
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.nodes, c.nodes);
    EXPECT_EQ(g.edges, c.edges);
  }
}

// The custom-resource tests share the definition, which the fake must have established.
void SeedCustom(zx::testing::FakeApiServer& fake) {
  // The definition must go first: the API server cannot store a widget before it serves that kind.
  ASSERT_TRUE(fake.Seed(Fixture("crd.yaml")).ok());
  // Starts as an error so that the loop below runs at least once.
  zx::Status seeded = zx::Error("not yet");
  // The definition becomes usable some time after it is stored, so the seeding is repeated until
  // it succeeds, for at most 200 tries at 25 ms, or about 5 seconds.
  for (int i = 0; i < 200 && !seeded.ok(); ++i) {
    seeded = fake.Seed(Fixture("custom.yaml"));
    if (!seeded.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(seeded.ok()) << seeded.error().what();
}

// Follows owner references from a custom resource through built-in kinds, first as a plain canvas
// and then with the attack path.
TEST_F(GraphsTest, CustomResourceOwnsADeployment) {
  SeedCustom(fake_);
  const std::string body = Body("g-cr", "g.example.com", "v1", "widgets", "w1");
  Graph g = Canvas(body);
  ASSERT_EQ(g.status, 200) << g.body;
  // The walk goes down before it goes sideways: the deployment is followed to its last pod before
  // the widget's second child, the config map, appears.
  EXPECT_EQ(g.nodes, (std::vector<std::string>{"node-widget-w1", "node-deployment-app",
                                               "node-replicaset-app-1", "node-pod-app-1-a",
                                               "node-pod-app-1-b", "node-configmap-w1-conf"}));
  EXPECT_EQ(g.edges,
            (std::vector<std::string>{"node-widget-w1 -owns-> node-deployment-app",
                                      "node-deployment-app -manages-> node-replicaset-app-1",
                                      "node-replicaset-app-1 -manages-> node-pod-app-1-a",
                                      "node-replicaset-app-1 -manages-> node-pod-app-1-b",
                                      "node-widget-w1 -owns-> node-configmap-w1-conf"}));

  // The attack path adds the containers after each pod, then the chain from the pods' account
  // to its bindings and roles: each binding to the account its subjects name, each role to the
  // binding that names it.
  const std::string image = "image-" + Hex("nginx:1.25");
  Graph a = Canvas(body, true);
  ASSERT_EQ(a.status, 200) << a.body;
  // The image has one node, after the first container that uses it. The second container adds
  // none, and the account chain comes after the whole owned tree.
  EXPECT_EQ(
      a.nodes,
      (std::vector<std::string>{
          "node-widget-w1", "node-deployment-app", "node-replicaset-app-1", "node-pod-app-1-a",
          "container-app-1-a-app-0", image, "node-pod-app-1-b", "container-app-1-b-app-0",
          "node-configmap-w1-conf", "node-serviceaccount-runner", "node-rolebinding-run-rb",
          "node-clusterrolebinding-g-run-crb", "node-role-run-role", "node-clusterrole-g-run-cr"}));
  const std::vector<std::string> chain = {
      "node-pod-app-1-a -uses-account-> node-serviceaccount-runner",
      "node-pod-app-1-b -uses-account-> node-serviceaccount-runner",
      "node-rolebinding-run-rb -binds-to-> node-serviceaccount-runner",
      "node-clusterrolebinding-g-run-crb -binds-to-> node-serviceaccount-runner",
      "node-role-run-role -permits-> node-rolebinding-run-rb",
      "node-clusterrole-g-run-cr -permits-> node-clusterrolebinding-g-run-crb"};
  // Must hold before the next line, where subtracting more than the list's length from end() would
  // be undefined behaviour.
  ASSERT_GE(a.edges.size(), chain.size());
  // Compares only the tail, so the edges of the tree may come in front without being listed again.
  EXPECT_EQ(std::vector<std::string>(a.edges.end() - chain.size(), a.edges.end()), chain);
  // Sharing the image node must not lose the second container's edge to it.
  EXPECT_TRUE(a.HasEdge("container-app-1-b-app-0 -uses-> " + image));
}

// The attack path of a deployment adds the services that select its pods, the ingress in front of
// a service, and the mounted config map and secret, all after the workload's own nodes.
TEST_F(GraphsTest, AttackPathServicesIngressesAndConfiguration) {
  Seed("attack.yaml");
  const std::string body = Body("g-atk", "apps", "v1", "deployments", "web");
  const std::string image = "image-" + Hex("nginx:1.25");
  // In walk order, with each container behind its pod and the shared image once, which makes 7
  // nodes.
  const std::vector<std::string> workload = {"node-deployment-web",
                                             "node-replicaset-web-1",
                                             "node-pod-web-1-a",
                                             "container-web-1-a-app-0",
                                             image,
                                             "node-pod-web-1-b",
                                             "container-web-1-b-app-0"};
  ASSERT_TRUE(fake_.ClearRequests().ok());
  Graph g = Canvas(body, true);
  ASSERT_EQ(g.status, 200) << g.body;
  // The mounted config map and secret come from one list each, not a GET each.
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-atk/configmaps/"), std::vector<std::string>{});
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-atk/secrets/"), std::vector<std::string>{});
  EXPECT_EQ(WholeConfigurationReads(fake_), std::vector<std::string>{});
  std::vector<std::string> nodes = workload;
  for (const char* n : {"node-service-s-app", "node-service-s-tier", "node-ingresse-edge",
                        "node-configmap-conf", "node-secret-creds"})
    nodes.push_back(n);
  EXPECT_EQ(g.nodes, nodes);
  const std::vector<std::string> additions = {
      "node-service-s-app -exposes-> node-deployment-web",
      "node-service-s-tier -exposes-> node-deployment-web",
      "node-ingresse-edge -routes-to-> node-service-s-app",
      "node-configmap-conf -configures-> node-deployment-web",
      "node-secret-creds -provides-secrets-> node-deployment-web"};
  // The workload has 7 edges: deployment to replica set, then for each of the two pods one from
  // the replica set, one to its container and one from there to the image, so 1 + 2 * 3. With the
  // 5 additions the total is 12.
  ASSERT_EQ(g.edges.size(), 7 + additions.size()) << g.body;
  // Safe to index from 7 only because the size was asserted just above.
  EXPECT_EQ(std::vector<std::string>(g.edges.begin() + 7, g.edges.end()), additions);
  // The secret's node from its metadata: its labels and age.
  const json::object& creds = g.Node("node-secret-creds")->at("data").as_object();
  // The labels are part of the metadata, so they can be shown although the secret was never read
  // whole.
  EXPECT_EQ(json::serialize(creds.at("labels")), R"({"team":"shop"})");
  EXPECT_TRUE(creds.at("status").as_object().contains("age"));

  // Both ingress lists failing: no ingress, and the canvas is still answered.
  for (const char* path : {"^/apis/networking.k8s.io/v1/namespaces/g-atk/ingresses",
                           "^/apis/extensions/v1beta1/namespaces/g-atk/ingresses"})
    ASSERT_TRUE(fake_.InjectFault({.method = "GET", .path = path, .status = 503}).ok());
  // Ingresses are looked up in two API groups, so both must fail before the ingress disappears.
  Graph none = Canvas(body, true);
  ASSERT_EQ(none.status, 200) << none.body;
  // Exactly one of the 12 nodes goes, the ingress; the services behind it stay.
  EXPECT_EQ(none.nodes.size(), g.nodes.size() - 1);
  EXPECT_FALSE(none.HasEdge("node-ingresse-edge -routes-to-> node-service-s-app"));
}

// The main case of the dependency route: the full graph of a deployment, the canvas of the same
// deployment, the graph from one of its pods, and the fallback to an older autoscaler API. All
// four use the same seeded objects.
TEST_F(GraphsTest, DependencyOfADeploymentAndOfAPod) {
  Seed("dependency.yaml");
  ASSERT_TRUE(fake_.ClearRequests().ok());
  Graph g = Dependency(Body("g-dep", "apps", "v1", "deployments", "api"));
  ASSERT_EQ(g.status, 200) << g.body;
  // Replica sets and pods come from their lists, not one GET each.
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep/pods/"), std::vector<std::string>{});
  EXPECT_EQ(ObjectReads(fake_, "/apis/apps/v1/namespaces/g-dep/replicasets/"),
            std::vector<std::string>{});
  // Config maps and secrets too: one list of each for the namespace, matched in memory.
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep/configmaps/"), std::vector<std::string>{});
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep/secrets/"), std::vector<std::string>{});
  // Without a final slash ObjectReads counts the list requests themselves, so this says one list
  // for the namespace although two pods need it.
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep/configmaps").size(), 1u);
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep/secrets").size(), 1u);
  EXPECT_EQ(WholeConfigurationReads(fake_), std::vector<std::string>{});
  const std::string rb = "rbac.authorization.k8s.io", np = "networking.k8s.io";
  // Ids here join namespace, resource, group and name with dashes. An empty part leaves its dash:
  // g-dep-pods--api-1-a has no group, and -nodes--worker-9 has neither namespace nor group.
  EXPECT_EQ(
      g.nodes,
      (std::vector<std::string>{
          "g-dep-deployments-apps-api", "g-dep-replicasets-apps-api-1", "g-dep-pods--api-1-a",
          "-nodes--worker-9", "g-dep-serviceaccounts--runner",
          "g-dep-rolebindings-" + rb + "-run-rb", "g-dep-roles-" + rb + "-runner-role",
          "g-dep-configmaps--settings", "g-dep-secrets--token", "g-dep-services--api-svc",
          "g-dep-networkpolicies-" + np + "-np-all", "g-dep-networkpolicies-" + np + "-np-api",
          "-priorityclasses-scheduling.k8s.io-g-high", "g-dep-pods--api-1-b",
          "g-dep-horizontalpodautoscalers-autoscaling-api-hpa"}));
  // The depth is the distance from the root and the relation is the one by which the node was
  // reached.
  struct Depth {
    std::string id;
    int depth;
    std::string relation, category;
  };
  // The longest chain can be read off here: deployment 0, replica set 1, pod 2, account 3, role
  // binding 4, role 5. The autoscaler hangs on the deployment itself and so has depth 1.
  for (const Depth& d : std::vector<Depth>{
           {"g-dep-deployments-apps-api", 0, "root", "workloads"},
           {"g-dep-replicasets-apps-api-1", 1, "manages", "workloads"},
           {"g-dep-pods--api-1-b", 2, "manages", "workloads"},
           {"-nodes--worker-9", 3, "scheduled-on", "compute"},
           {"g-dep-rolebindings-" + rb + "-run-rb", 4, "bound-by", "rbac"},
           {"g-dep-roles-" + rb + "-runner-role", 5, "grants", "rbac"},
           {"g-dep-configmaps--settings", 3, "mounts", "configuration"},
           {"g-dep-horizontalpodautoscalers-autoscaling-api-hpa", 1, "scales", "autoscaling"}}) {
    const json::object* n = g.Node(d.id);
    // Asserted and not expected, since the next line dereferences the pointer.
    ASSERT_NE(n, nullptr) << d.id;
    EXPECT_EQ(n->at("depth").as_int64(), d.depth) << d.id;
    EXPECT_EQ(n->at("relation_type").as_string(), d.relation) << d.id;
    EXPECT_EQ(n->at("category").as_string(), d.category) << d.id;
    EXPECT_EQ(n->at("type").as_string(), d.category) << d.id;
  }
  // The whole chain both ways: down by "manages", and up from the pod through its replica set
  // to the deployment by "owned-by".
  EXPECT_EQ(std::vector<std::string>(g.edges.begin(), g.edges.begin() + 4),
            (std::vector<std::string>{
                "g-dep-deployments-apps-api -manages-> g-dep-replicasets-apps-api-1",
                "g-dep-replicasets-apps-api-1 -manages-> g-dep-pods--api-1-a",
                "g-dep-pods--api-1-a -owned-by-> g-dep-replicasets-apps-api-1",
                "g-dep-replicasets-apps-api-1 -owned-by-> g-dep-deployments-apps-api"}));
  // Each relation once, however many pods name it; the template's own edges last.
  EXPECT_EQ(g.edges.size(), 29u) << g.body;
  // The fixed positions pin the order of discovery. With 29 edges the last index is 28, the
  // account edge taken from the deployment's own template.
  EXPECT_EQ(g.edges[10], "g-dep-pods--api-1-a -env-key-> g-dep-configmaps--settings");
  EXPECT_EQ(
      g.edges[26],
      "g-dep-deployments-apps-api -scales-> g-dep-horizontalpodautoscalers-autoscaling-api-hpa");
  EXPECT_EQ(g.edges[28],
            "g-dep-deployments-apps-api -uses-account-> g-dep-serviceaccounts--runner");
  // An array, so the order of the categories counts as well.
  EXPECT_EQ(
      g.doc.at("categories"),
      json::parse(
          R"(["workloads","rbac","network","configuration","compute","scheduling","autoscaling"])"));
  // The counts must add up to the number of nodes: 1 + 1 + 2 + 3 + 3 + 1 + 4 = 15. Members of an
  // object compare without regard to order, so only the values matter here.
  EXPECT_EQ(g.doc.at("stats"), json::parse(R"({"total_nodes":15,"total_edges":29,"max_depth":5,
              "category_counts":{"autoscaling":1,"compute":1,"configuration":2,"network":3,
              "rbac":3,"scheduling":1,"workloads":4},"critical_paths":16,"custom_resources":0})"));
  // The policy without matchLabels and the matching one apply; an empty matchLabels does not.
  EXPECT_EQ(g.Node("g-dep-networkpolicies-" + np + "-np-other"), nullptr);
  EXPECT_EQ(g.Node("g-dep-networkpolicies-" + np + "-np-empty"), nullptr);

  // The canvas of the same deployment holds the same chain downwards.
  Graph canvas = Canvas(Body("g-dep", "apps", "v1", "deployments", "api"));
  ASSERT_EQ(canvas.status, 200) << canvas.body;
  // The canvas draws only the manages edges and uses its own form of ids, so the comparison is by
  // meaning and not by text.
  EXPECT_EQ(canvas.edges,
            (std::vector<std::string>{"node-deployment-api -manages-> node-replicaset-api-1",
                                      "node-replicaset-api-1 -manages-> node-pod-api-1-a",
                                      "node-replicaset-api-1 -manages-> node-pod-api-1-b"}));

  // A pod root climbs its owners: the replica set, then the deployment.
  Graph pod = Dependency(Body("g-dep", "", "v1", "pods", "api-1-a"));
  ASSERT_EQ(pod.status, 200) << pod.body;
  // The climb comes first in the node list: the pod, its replica set, and then the deployment,
  // before anything else the pod refers to.
  EXPECT_EQ(pod.nodes[0], "g-dep-pods--api-1-a");
  EXPECT_EQ(pod.nodes[1], "g-dep-replicasets-apps-api-1");
  EXPECT_EQ(pod.nodes[2], "g-dep-deployments-apps-api");
  // Depth counts steps from the root in either direction. Seen from the pod the deployment is 2
  // away, and the role is 3 away by way of the account and the role binding.
  EXPECT_EQ(pod.Node("g-dep-deployments-apps-api")->at("depth").as_int64(), 2);
  EXPECT_EQ(pod.Node("g-dep-roles-" + rb + "-runner-role")->at("depth").as_int64(), 3);
  EXPECT_TRUE(pod.HasEdge("g-dep-replicasets-apps-api-1 -owned-by-> g-dep-deployments-apps-api"));
  // Two nodes fewer than the 15 of the deployment's graph.
  EXPECT_EQ(pod.doc.at("stats").at("total_nodes").as_int64(), 13);
  EXPECT_EQ(pod.doc.at("stats").at("max_depth").as_int64(), 3);

  // autoscaling/v2 failing: the autoscaler comes through v1.
  ASSERT_TRUE(
      fake_
          .InjectFault({.method = "GET",
                        .path = "^/apis/autoscaling/v2/namespaces/g-dep/horizontalpodautoscalers",
                        .status = 503})
          .ok());
  // Only v2 is made to fail. The autoscaler must still be there, and its data must name the
  // version it was really read with.
  Graph v1 = Dependency(Body("g-dep", "apps", "v1", "deployments", "api"));
  ASSERT_EQ(v1.status, 200) << v1.body;
  const json::object* hpa = v1.Node("g-dep-horizontalpodautoscalers-autoscaling-api-hpa");
  ASSERT_NE(hpa, nullptr);
  EXPECT_EQ(hpa->at("data").at("version").as_string(), "v1");
}

// Reuses the batch fixture, this time to follow a cron job through its job to the pod and on to
// the pod's account.
TEST_F(GraphsTest, DependencyOfACronJob) {
  Seed("batch.yaml");
  Graph g = Dependency(Body("g-batch", "batch", "v1", "cronjobs", "nightly"));
  ASSERT_EQ(g.status, 200) << g.body;
  // Guards the indexing of nodes 1 and 2 below.
  ASSERT_GE(g.nodes.size(), 3u);
  EXPECT_EQ(g.nodes[1], "g-batch-jobs-batch-nightly-100");
  EXPECT_EQ(g.nodes[2], "g-batch-pods--nightly-100-p");
  EXPECT_EQ(g.Node(g.nodes[1])->at("depth").as_int64(), 1);
  EXPECT_EQ(g.Node(g.nodes[2])->at("depth").as_int64(), 2);
  EXPECT_TRUE(
      g.HasEdge("g-batch-cronjobs-batch-nightly -creates-> g-batch-jobs-batch-nightly-100"));
  EXPECT_TRUE(g.HasEdge("g-batch-jobs-batch-nightly-100 -manages-> g-batch-pods--nightly-100-p"));
  EXPECT_TRUE(
      g.HasEdge("g-batch-pods--nightly-100-p -uses-account-> g-batch-serviceaccounts--backup"));
  // The cron job's template names the account too.
  EXPECT_TRUE(
      g.HasEdge("g-batch-cronjobs-batch-nightly -uses-account-> g-batch-serviceaccounts--backup"));
  // A job named manual must stay out: only what belongs to nightly is followed.
  EXPECT_EQ(g.Node("g-batch-jobs-batch-manual"), nullptr);
}

// Collects the edge cases of the walk: volume claims, a pod that owns itself, a cluster-scoped
// owner, and config maps that are missing or may not be listed.
TEST_F(GraphsTest, DependencyClaimsSelfOwnerAndFailedReads) {
  Seed("dependency-edges.yaml");
  Graph claims = Dependency(Body("g-dep2", "", "v1", "pods", "claims"));
  ASSERT_EQ(claims.status, 200) << claims.body;
  // Both claims point to the same storage class, and each has its own edge to it. Adjacent string
  // literals join, so the list holds five edges.
  for (const char* e :
       {"g-dep2-pods--claims -claims-> g-dep2-persistentvolumeclaims--bound-claim",
        "g-dep2-persistentvolumeclaims--bound-claim -bound-to-> -persistentvolumes--pv-g1",
        "g-dep2-persistentvolumeclaims--bound-claim -uses-class-> "
        "-storageclasses-storage.k8s.io-g-fast",
        "g-dep2-pods--claims -claims-> g-dep2-persistentvolumeclaims--pending-claim",
        "g-dep2-persistentvolumeclaims--pending-claim -uses-class-> "
        "-storageclasses-storage.k8s.io-g-fast"})
    EXPECT_TRUE(claims.HasEdge(e)) << e << "\n" << claims.body;
  // The pod is 0, the claim 1 and the volume 2.
  EXPECT_EQ(claims.Node("-persistentvolumes--pv-g1")->at("depth").as_int64(), 2);
  int boundTo = 0;
  // Each comparison adds 0 or 1, which counts the bound-to edges.
  for (const auto& e : claims.edges) boundTo += e.find("-bound-to->") != std::string::npos;
  EXPECT_EQ(boundTo, 1);  // the pending claim has no volume

  // A pod that names itself as its owner: one edge to itself, and the walk ends.
  Graph self = Dependency(Body("g-dep2", "", "v1", "pods", "selfish"));
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.nodes[0], "g-dep2-pods--selfish");
  EXPECT_TRUE(self.HasEdge("g-dep2-pods--selfish -owned-by-> g-dep2-pods--selfish"));
  // The loop back to the root must not raise its depth to 1; a node keeps the depth at which it
  // was first found.
  EXPECT_EQ(self.Node("g-dep2-pods--selfish")->at("depth").as_int64(), 0);

  // A mirror pod's node: a cluster-scoped owner, by discovery.
  Graph mirror = Dependency(Body("g-dep2", "", "v1", "pods", "mirror"));
  ASSERT_EQ(mirror.status, 200) << mirror.body;
  // The owner's id starts with a dash, without the pod's namespace g-dep2, because the kind is
  // cluster-scoped.
  EXPECT_TRUE(mirror.HasEdge("g-dep2-pods--mirror -owned-by-> -nodes--g-mirror-node"))
      << mirror.body;
  ASSERT_NE(mirror.Node("-nodes--g-mirror-node"), nullptr);
  EXPECT_EQ(mirror.Node("-nodes--g-mirror-node")->at("category").as_string(), "compute");

  // A config map that does not exist, named twice: the namespace's list has none of that name,
  // so no GET, no node and no edge.
  ASSERT_TRUE(fake_.ClearRequests().ok());
  Graph wanting = Dependency(Body("g-dep2", "", "v1", "pods", "wanting"));
  ASSERT_EQ(wanting.status, 200) << wanting.body;
  // Searching the whole text covers nodes, edges and any message at once.
  EXPECT_EQ(wanting.body.find("missing"), std::string::npos) << wanting.body;
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep2/configmaps/"),
            std::vector<std::string>{});
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep2/configmaps").size(), 1u);
  // When the list is refused, each name is read on its own, once.
  ASSERT_TRUE(
      fake_
          .InjectFault(
              {.method = "GET", .path = "^/api/v1/namespaces/g-dep2/configmaps\\?", .status = 403})
          .ok());
  ASSERT_TRUE(fake_.ClearRequests().ok());
  Graph refused = Dependency(Body("g-dep2", "", "v1", "pods", "wanting"));
  ASSERT_EQ(refused.status, 200) << refused.body;
  // The pod names the map twice, yet exactly one path is expected, so a failed lookup must be
  // remembered as well.
  EXPECT_EQ(ObjectReads(fake_, "/api/v1/namespaces/g-dep2/configmaps/"),
            std::vector<std::string>{"/api/v1/namespaces/g-dep2/configmaps/missing"});
}

// Walks the error replies of both routes. The texts are compared literally, because clients see
// them.
TEST_F(GraphsTest, ErrorReplies) {
  Seed("service.yaml");
  const std::string pod = Body("g-svc", "", "v1", "pods", "web-a");
  ServiceFixture& s = service_;
  s.Walk({
      {"POST", "/api/v1/cluster/fake/canvas", Body("g-svc", "", "v1", "services", "bare"), 500,
       R"({"error":"failed to get graph nodes: failed to get service selector: \u003cnil\u003e"})"},
      {"POST", "/api/v1/cluster/fake/canvas", Body("g-svc", "", "v1", "pods", "ghost"), 500,
       R"({"error":"failed to get graph nodes: pods \"ghost\" not found"})"},
      {"POST", "/api/v1/cluster/fake/dependency",
       Body("g-svc", "apps", "v1", "deployments", "ghost"), 500,
       R"({"error":"failed to get dependency graph: deployments.apps \"ghost\" not found"})"},
      {"POST", "/api/v1/cluster/fake/dependency", Body("g-svc", "apps", "v1", "Deployments", "web"),
       400,
       R"({"error":"unsupported workload type: Deployments. Supported types: pods, deployments, statefulsets, daemonsets, replicasets, replicationcontrollers, jobs, cronjobs"})"},
      {"POST", "/api/v1/cluster/nope/canvas", pod, 404, R"({"error":"Context not found"})"},
      {"POST", "/api/v1/cluster/nope/dependency", pod, 404, R"({"error":"Context not found"})"},
      {"POST", "/api/v1/cluster/broken/canvas", pod, 500,
       R"({"error":"failed to get REST config: clientConfig is nil"})"},
      {"POST", "/api/v1/cluster/fake/canvas", Body("g-svc", "", "v1", "", "web"), 400,
       R"({"error":"invalid request: invalid resource \"\": may not be empty"})"},
      {"POST", "/api/v1/cluster/fake/dependency", Body("g-svc", "", "v1", "pods", ""), 400,
       R"({"error":"invalid request: invalid resource name \"\": may not be empty"})"},
      // The router matches no empty cluster name, so the handler's own check is not reached.
      {"POST", "/api/v1/cluster//canvas", pod, 404, "404 page not found"},
      {"POST", "/api/v1/cluster//dependency", pod, 404, "404 page not found"},
      {"POST", "/bare/api/v1/cluster/fake/canvas", pod, 500, ""},
      {"POST", "/bare/api/v1/cluster/fake/dependency", pod, 500, ""},
  });
  for (const char* route : {"canvas", "dependency"}) {
    // One body that is empty, one that is cut off and one where a string is expected but a number
    // is given.
    for (const char* body : {"", "{", R"({"namespace": 5})"}) {
      HttpReply r = s.Call("POST", std::string("/api/v1/cluster/fake/") + route, body,
                           {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, 400) << body;
      // Only the start of the message is fixed; rfind with position 0 tests for a prefix.
      EXPECT_EQ(r.body.rfind(R"({"error":"invalid request: )", 0), 0u) << r.body;
    }
  }
  // A name that would leave its collection is refused before any read.
  ASSERT_TRUE(fake_.ClearRequests().ok());
  // The name holds slashes and dots that would turn a pod's path into that of a secret, so both
  // routes must answer 400.
  for (const char* route : {"canvas", "dependency"}) {
    HttpReply r = s.Call("POST", std::string("/api/v1/cluster/fake/") + route,
                         Body("g-svc", "", "v1", "pods", "../../secrets/x"),
                         {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(
        r.body,
        R"({"error":"invalid request: invalid resource name \"../../secrets/x\": may not contain '/'"})");
  }
  auto requests = fake_.Requests();
  ASSERT_TRUE(requests.ok());
  // An empty log proves that the check runs before the first request to the API server, and not
  // merely that the reply is an error.
  EXPECT_TRUE(requests->empty());
}

// Connects, sends one request and closes without reading the answer.
void SendAndLeave(int port, const std::string& request, zx::testing::FakeApiServer& fake,
                  const std::string& waitForPath) {
  // Uses a bare socket, because the fixture's Call gives back a reply and so could not leave
  // early. The fake is polled to time the departure: closing too soon would end the request before
  // the reads under test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Leave once the graph's reads under waitForPath have begun.
  bool begun = false;
  // At most 400 tries at 10 ms, about 4 seconds.
  for (int i = 0; i < 400 && !begun; ++i) {
    auto requests = fake.Requests();
    if (requests)
      for (const auto& r : *requests) begun = begun || r.path.rfind(waitForPath, 0) == 0;
    if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  // If the reads never began, leaving proves nothing, so the helper reports a failure. The socket
  // is closed before this check.
  ASSERT_TRUE(begun);
}

// Shows that a dependency walk stops reading when its client has disconnected. The reads are made
// slow and sequential so that a walk which went on would be seen in the log.
TEST_F(GraphsTest, AClientThatGoesAwayEndsTheReads) {
  // 24 pods of one daemon set, each mounting a config map of its own whose read takes 400 ms,
  // and the namespace's config maps may not be listed: the dependency walk reads them one after
  // the other.
  std::string yaml =
      "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: many, namespace: g-gone, uid: "
      "many-uid}\nspec: {selector: {matchLabels: {app: many}}, template: {metadata: {labels: "
      "{app: many}}, spec: {containers: [{name: a, image: x}]}}}\n";
  // Pod p-0 mounts config map c-0 and so on up to 23. Distinct names matter, since one name would
  // be read only once. The maps themselves are not seeded; only the attempts to read them count.
  for (int i = 0; i < 24; ++i)
    yaml += "---\napiVersion: v1\nkind: Pod\nmetadata: {name: p-" + std::to_string(i) +
            ", namespace: g-gone, ownerReferences: [{apiVersion: apps/v1, kind: DaemonSet, "
            "name: many, uid: many-uid, controller: true}]}\nspec: {volumes: [{name: c, "
            "configMap: {name: c-" +
            std::to_string(i) + "}}], containers: [{name: a, image: x}]}\n";
  ASSERT_TRUE(fake_.Seed(yaml).ok());
  ASSERT_TRUE(fake_
                  .InjectFault({.method = "GET",
                                .path = "^/api/v1/namespaces/g-gone/configmaps/c-",
                                .delay_ms = 400})
                  .ok());
  // Refusing the list makes the walk fall back to one GET for each name, which the delay above
  // then slows down.
  ASSERT_TRUE(
      fake_
          .InjectFault(
              {.method = "GET", .path = "^/api/v1/namespaces/g-gone/configmaps\\?", .status = 403})
          .ok());
  ASSERT_TRUE(fake_.ClearRequests().ok());
  const std::string body = Body("g-gone", "apps", "v1", "daemonsets", "many");
  // Content-Length is computed from the body, since the server reads exactly that many bytes. The
  // last argument ends in "c-", so the helper waits for the first single read and not for the
  // refused list.
  SendAndLeave(service_.port(),
               "POST /api/v1/cluster/fake/dependency HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               "application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body,
               fake_, "/api/v1/namespaces/g-gone/configmaps/c-");
  // Without the cancellation about seven more reads would follow within three seconds.
  auto reads = [&] { return ObjectReads(fake_, "/api/v1/namespaces/g-gone/configmaps/").size(); };
  // Three seconds hold 3000 / 400 = 7.5 reads of 400 ms, so a walk that went on would pass the
  // limit below well before the end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    // Two are allowed: the read under way when the client left, and one more that may have started
    // before the disconnection was noticed.
    ASSERT_LE(reads(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// --- With the fake's workload controller: deployments applied with kubectl roll out ---

class GraphsRolloutTest : public ::testing::Test {
 protected:
  // This suite has a service of its own because it needs the fake's workload controller, which
  // GraphsEnv switches off for the shared one.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    zx::testing::ServiceFixtureOptions options;
    options.fake = zx::testing::FakeApiServerOptions{};
    service_ = new ServiceFixture(std::move(options));
    service_->Start();
  }
  // Unlike the shared service this one is deleted, which ends it when the suite is done.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Runs kubectl against the fake. The kubeconfig, the cache and HOME all lie in the fixture's own
  // home, so the settings of the user who runs the tests play no part.
  static std::string Kubectl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"kubectl",
                                     "--kubeconfig=" + (service_->home() / ".kube/config").string(),
                                     "--cache-dir=" + (service_->home() / "kube-cache").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = zx::Subprocess(argv)
                   .SetEnv("HOME", service_->home().string())
                   .Timeout(std::chrono::seconds(60))
                   .Run();
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return "";
    // A nonzero exit marks the test as failed but still returns the output, so polling callers
    // must cope with any text.
    EXPECT_EQ(run->status.code, 0) << run->out << run->err;
    return run->out;
  }
  // Leaves out empty lines, so output without any objects gives an empty list and not one blank
  // name.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

  static ServiceFixture* service_;
};
ServiceFixture* GraphsRolloutTest::service_ = nullptr;

// Rolls a deployment from one image to another and compares the canvas with what kubectl reports,
// so no generated name has to be known in advance.
TEST_F(GraphsRolloutTest, DeploymentWithTwoReplicaSetsMatchesKubectl) {
  const fs::path manifest = service_->home() / "deployment.yaml";
  std::string yaml = Fixture("deployment.yaml");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // kubectl reads it.
  std::ofstream(manifest) << yaml;
  Kubectl({"apply", "-f", manifest.string()});
  // A new template: the controller makes a second replica set and scales the first down.
  const std::string::size_type at = yaml.find("nginx:1.25");
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of "nginx:1.25". The assertion above matters: replace with npos as its
  // position would throw.
  yaml.replace(at, 10, "nginx:1.27");
  std::ofstream(manifest, std::ios::trunc) << yaml;
  Kubectl({"apply", "-f", manifest.string()});

  std::vector<std::string> sets, pods;
  // Waits for the rollout to settle, with 400 tries 50 ms apart, so 20 seconds plus the run time
  // of kubectl.
  for (int i = 0; i < 400; ++i) {
    sets = Lines(Kubectl({"get", "replicasets", "-n", "g-roll", "-o", "name"}));
    pods = Lines(Kubectl({"get", "pods", "-n", "g-roll", "-l", "app=web", "-o", "name"}));
    // True when no listed pod has the old image. It is also true for an empty list, so the loop
    // demands two pods as well.
    bool newImage = Kubectl({"get", "pods", "-n", "g-roll", "-l", "app=web", "-o",
                             "jsonpath={.items[*].spec.containers[0].image}"})
                        .find("1.25") == std::string::npos;
    if (sets.size() == 2 && pods.size() == 2 && newImage) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reached after a timeout too, so the sizes are asserted here before the lists are used.
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(pods.size(), 2u);

  HttpReply r = service_->Call("POST", "/api/v1/cluster/fake/canvas",
                               Body("g-roll", "apps", "v1", "deployments", "web"),
                               {{"Content-Type", "application/json"}});
  Graph g = Parse(r);
  ASSERT_EQ(g.status, 200) << g.body;
  // The canvas: the deployment, then each replica set (in kubectl's order) with its pods.
  std::vector<std::string> want = {"node-deployment-web"};
  std::vector<std::string> edges;
  for (const std::string& rs : sets) {
    // kubectl prints names as "kind/name"; the part after the slash is the name.
    const std::string name = rs.substr(rs.find('/') + 1);
    want.push_back("node-replicaset-" + name);
    edges.push_back("node-deployment-web -manages-> node-replicaset-" + name);
    // A replica set's name ends in its template hash, so "web-abc" gives "abc". Its pods carry the
    // same hash as a label, which is how they are picked below. The set that was scaled down has
    // none and adds only its own node and edge.
    const std::string hash = name.substr(name.rfind('-') + 1);
    for (const std::string& p : Lines(Kubectl(
             {"get", "pods", "-n", "g-roll", "-l", "pod-template-hash=" + hash, "-o", "name"}))) {
      want.push_back("node-pod-" + p.substr(p.find('/') + 1));
      // want.back() is the pod id pushed one line earlier, so the two pushes must stay in this
      // order.
      edges.push_back("node-replicaset-" + name + " -manages-> " + want.back());
    }
  }
  EXPECT_EQ(g.nodes, want);
  EXPECT_EQ(g.edges, edges);
  // Its pods are what kubectl lists for the deployment's selector.
  std::vector<std::string> canvasPods, kubectlPods;
  // "node-pod-" has 9 characters; what follows is the name, which gets kubectl's "pod/" in front
  // so that both lists have the same form.
  for (const std::string& n : g.nodes)
    if (n.rfind("node-pod-", 0) == 0) canvasPods.push_back("pod/" + n.substr(9));
  kubectlPods = pods;
  // The canvas groups pods by replica set and kubectl does not, so both lists are sorted before
  // they are compared.
  std::sort(canvasPods.begin(), canvasPods.end());
  std::sort(kubectlPods.begin(), kubectlPods.end());
  EXPECT_EQ(canvasPods, kubectlPods);
}

}  // namespace
}  // namespace zephranox
