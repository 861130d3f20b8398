// The metrics routes over HTTP against the fake API server: the order of checks and the exact
// texts of their refusals, names that never reach the cluster, the pod route, and the metrics
// server's queued operations polled through the operation route.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/kubeconfig/store.h"
#include "zx/base/atomic_file.h"
#include "zx/testing/service_fixture.h"

namespace {

namespace json = boost::json;
using zx::testing::ServiceFixture;
using namespace std::chrono_literals;

json::value Parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value(nullptr) : v;
}

// The reply {"error": text} as the routes write it.
std::string Err(const std::string& text) {
  return "{\"error\":" + json::serialize(json::string(text)) + "}";
}

class MetricsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions fake;
    fake.controller_delay = 5ms;
    fake.seed_yaml =
        "apiVersion: v1\nkind: Pod\nmetadata: {name: web, namespace: shop, annotations: "
        "{fake.zx/cpu: 20m}}\nspec: {containers: [{name: app, image: nginx, resources: "
        "{requests: {cpu: 100m}}}]}\n";
    service_ = std::make_unique<ServiceFixture>(zx::testing::ServiceFixtureOptions{
        .env = {{"ZEPHRANOX_HELM_PATH", "/nonexistent/helm"}}, .fake = fake});
    service_->Start();
  }
  std::unique_ptr<ServiceFixture> service_;
};

// Every refusal, in the order the routes check: the cluster name, the body or the names, then
// the context. No refusal before the context reaches the cluster.
TEST_F(MetricsRoutes, RefusalsInTheirOrder) {
  ASSERT_TRUE(service_->fake()->ClearRequests().ok());
  const std::string label =
      ": must be a DNS-1123 label (lower-case letters, digits and '-', at most 63 characters)";
  const std::string subdomain =
      ": must be a DNS-1123 subdomain (lower-case letters, digits, '-' and '.', at most 253 "
      "characters)";
  const std::string required =
      R"({"error":"Key: 'InstallRequest.Type' Error:Field validation for 'Type' failed on the )"
      R"('required' tag","message":"Invalid request body","success":false})";
  const std::string bad_ns_dots = Err("invalid namespace \"..\"" + label);
  service_->Walk(
      {
          {"GET", "/cluster/nowhere/metrics/pods/shop/web", "", 404,
           R"({"error":"Context not found"})"},
          {"GET", "/cluster/nowhere/metrics/pods/-x/web", "", 400,
           Err("invalid namespace \"-x\"" + label)},
          {"GET", "/cluster/fake/metrics/pods/shop/a%2Fb", "", 400,
           Err("invalid pod name \"a/b\"" + subdomain)},
          {"GET", "/cluster/fake/metrics/pods/shop/a%00b", "", 400,
           Err("invalid pod name \"a\\u0000b\"" + subdomain)},
          {"GET", "/cluster/fake/metrics/pods/%2E%2E/web", "", 400, bad_ns_dots},
          {"POST", "/cluster/nowhere/metrics/prometheus/install", "{", 400,
           R"({"error":"invalid request body: incomplete JSON"})"},
          {"POST", "/cluster/nowhere/metrics/prometheus/install", R"({"namespace":"-n"})", 400,
           Err("invalid namespace \"-n\"" + label)},
          {"POST", "/cluster/nowhere/metrics/prometheus/install", R"({"values":[]})", 400,
           R"({"error":"invalid request body: \"values\" must be an object"})"},
          {"POST", "/cluster/nowhere/metrics/prometheus/install", "{}", 404,
           R"({"error":"Context not found"})"},
          {"POST", "/cluster/fake/metrics/prometheus/uninstall?namespace=%2E%2E", "", 400,
           bad_ns_dots},
          {"GET", "/cluster/nowhere/metrics/sources", "", 404, R"({"error":"Context not found"})"},
          {"GET", "/cluster/nowhere/metrics/prometheus/status", "", 404,
           R"({"error":"Context not found"})"},
          {"POST", "/cluster/fake/metrics/server/install", "{}", 400, required},
          {"POST", "/cluster/fake/metrics/server/install", R"({"type":""})", 400, required},
          {"GET", "/cluster/nowhere/metrics/server/status", "", 500,
           R"({"error":"Failed to connect to cluster: context not found: key not found",)"
           R"("message":"Failed to get metrics server status","success":false})"},
          {"GET", "/operations/no-such-id", "", 404,
           R"({"message":"Operation not found","success":false})"},
      },
      "/api/v1");
  auto reqs = service_->fake()->Requests().value();
  EXPECT_TRUE(reqs.empty()) << reqs.size() << " requests, first " << reqs[0].path;
}

TEST_F(MetricsRoutes, PodMetricsAndSources) {
  json::value m;
  for (int i = 0; i < 500; ++i) {
    auto r = service_->Call("GET", "/api/v1/cluster/fake/metrics/pods/shop/web");
    if (r.status == 200) {
      m = Parse(r.body);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.at("source"), "metrics-server");
  EXPECT_EQ(m.at("cpu").at("currentUsage"), "20m");
  EXPECT_EQ(m.at("cpu").at("requestedCPU"), "100m");
  EXPECT_EQ(m.at("cpu").at("usagePercentage").to_number<double>(), 20);
  EXPECT_EQ(m.at("history").as_array().size(), 1u);

  // A missing pod: 404, the route's prefix once, and the API server's text.
  auto r = service_->Call("GET", "/api/v1/cluster/fake/metrics/pods/shop/missing");
  EXPECT_EQ(r.status, 404);
  const std::string text(Parse(r.body).at("error").as_string());
  EXPECT_EQ(text.rfind("failed to get pod metrics: ", 0), 0u) << r.body;
  EXPECT_EQ(text.find("failed to get pod metrics", 1), std::string::npos) << r.body;
  EXPECT_NE(text.find("not found"), std::string::npos) << r.body;

  // Status and sources work without helm on the machine.
  r = service_->Call("GET", "/api/v1/cluster/fake/metrics/sources");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"cluster":"fake","sources":[{"type":"Kubernetes Metrics Server","status":)"
                    R"("available"}]})");
  r = service_->Call("GET", "/api/v1/cluster/fake/metrics/prometheus/status");
  EXPECT_EQ(r.body, R"({"cluster":"fake","status":{"installed":false}})");
}

// The add-on status reads at 2,000 namespaces: each look-up is one cluster-wide list, in the
// order of preference, and an answer that found the add-on is kept, so that the screens opened
// together share it. Also after the fake has closed the idle connections, and after a restart.
TEST(AddonStatuses, EachAnswersWithinThreeRequestsAtTwoThousandNamespaces) {
  zx::testing::FakeApiServerOptions fake;
  fake.idle_timeout = 200ms;
  // Two of the workloads that the look-ups are after, in namespaces far down the list; the
  // one in the earlier namespace wins.
  fake.seed_yaml = R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: opencost, namespace: gen-1900}
spec:
  selector: {matchLabels: {app: opencost}}
  template:
    metadata: {labels: {app: opencost}}
    spec: {containers: [{name: opencost, image: "ghcr.io/opencost/opencost:1.111.0"}]}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: opencost, namespace: gen-999}
spec:
  selector: {matchLabels: {app: opencost}}
  template:
    metadata: {labels: {app: opencost}}
    spec: {containers: [{name: opencost, image: "ghcr.io/opencost/opencost:1.112.0"}]}
)";
  ServiceFixture service(zx::testing::ServiceFixtureOptions{
      .env = {{"ZEPHRANOX_HELM_PATH", "/nonexistent/helm"}}, .fake = fake});
  ASSERT_TRUE(
      service.fake()->Control("POST", "/__fake/generate", R"({"count":0,"namespaces":2000})").ok());
  service.Start();
  const std::string base = "/api/v1/cluster/fake/metrics/";
  // The API requests that one status read made (the fake's own paths aside).
  auto requests_of = [&](const std::string& route) {
    EXPECT_TRUE(service.fake()->ClearRequests().ok());
    auto r = service.Call("GET", base + route);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    auto seen = service.fake()->Requests();
    EXPECT_TRUE(seen.ok());
    std::vector<std::string> out;
    if (seen.ok())
      for (const auto& q : *seen) out.push_back(q.method + " " + q.path + "?" + q.query);
    return std::pair{Parse(r.body), out};
  };
  // `found` is the most requests for the OpenCost status that was found (0 once it is kept).
  auto read_all = [&](const std::string& when, size_t found) {
    SCOPED_TRACE(when);
    auto [opencost, opencost_requests] = requests_of("opencost/status");
    EXPECT_LE(opencost_requests.size(), found) << ::testing::PrintToString(opencost_requests);
    EXPECT_EQ(opencost.at("status").at("namespace"), "gen-1900");
    EXPECT_EQ(opencost.at("status").at("installMethod"), "direct");
    EXPECT_EQ(opencost.at("status").at("version"), "1.111.0");
    // An add-on not found is looked for at each read: within 3 requests all the same.
    auto [prometheus, prometheus_requests] = requests_of("prometheus/status");
    EXPECT_LE(prometheus_requests.size(), 3u) << ::testing::PrintToString(prometheus_requests);
    EXPECT_EQ(prometheus.at("status").at("installed"), false);
    // The sources: the discovery read, and the Prometheus look-up.
    auto [sources, sources_requests] = requests_of("sources");
    EXPECT_LE(sources_requests.size(), 4u) << ::testing::PrintToString(sources_requests);
  };
  read_all("first reads", 3);
  // Read again within the time it is kept: from the kept answer.
  read_all("kept answers", 0);

  auto state = service.fake()->ConnectionState();
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(service.fake()->AwaitIdleClosed(state->idle_closed).ok());
  read_all("after the idle closes", 0);
  service.Restart();
  read_all("after a restart", 3);
}

// The pod route's controller follows the context's credentials: once the cluster record
// changes, the next request goes through the new one rather than the old controller's cache.
TEST_F(MetricsRoutes, NewCredentialsReachThePodMetrics) {
  int status = 0;
  for (int i = 0; i < 500 && status != 200; ++i) {
    status = service_->Call("GET", "/api/v1/cluster/fake/metrics/pods/shop/web").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status, 200);
  std::string yaml = service_->fake()->KubeconfigYaml().value();
  const std::string url = service_->fake()->url();
  yaml.replace(yaml.find(url), url.size(), "http://127.0.0.1:1");
  const auto path = service_->home() / "moved-kubeconfig";
  ASSERT_TRUE(zx::WriteFileAtomic(path.string(), yaml).ok());
  ASSERT_TRUE(zephranox::kubeconfig::LoadAndStoreKubeConfigs(*service_->store(), path.string(),
                                                             zephranox::kubeconfig::KubeConfig)
                  .ok());
  auto r = service_->Call("GET", "/api/v1/cluster/fake/metrics/pods/shop/web");
  EXPECT_EQ(r.status, 500) << "answered from the old credentials' cache: " << r.body;
}

TEST_F(MetricsRoutes, MetricsServerInstallPolledToCompletion) {
  auto r =
      service_->Call("POST", "/api/v1/cluster/fake/metrics/server/install", R"({"type":"LOCAL"})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto v = Parse(r.body);
  EXPECT_EQ(v.at("message"), "Metrics server installation started");
  EXPECT_EQ(v.at("data").at("type"), "production");
  EXPECT_EQ(v.at("data").at("cluster"), "fake");
  const std::string id(v.at("operationId").as_string());
  json::value op;
  for (int i = 0; i < 3000; ++i) {
    op = Parse(service_->Call("GET", "/api/v1/operations/" + id).body).at("data");
    if (op.at("status") == "completed" || op.at("status") == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(op.at("status"), "completed") << json::serialize(op);
  EXPECT_EQ(op.at("type"), "metrics-install");
  EXPECT_EQ(op.at("progress"), 100);
  r = service_->Call("GET", "/api/v1/cluster/fake/metrics/server/status");
  v = Parse(r.body);
  EXPECT_EQ(v.at("data").at("installed"), true);
  EXPECT_EQ(v.at("data").at("ready"), true) << r.body;
  r = service_->Call("POST", "/api/v1/cluster/fake/metrics/server/uninstall");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Parse(r.body).at("data").at("status"), "pending");
}

}  // namespace

namespace {

class LookupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions fake;
    fake.seed_yaml = R"(apiVersion: v1
kind: Service
metadata: {name: grafana, namespace: obs}
spec:
  selector: {app: graf}
  ports: [{name: http, port: 80, targetPort: web, protocol: TCP}]
---
apiVersion: v1
kind: Pod
metadata: {name: graf-1, namespace: obs, labels: {app: graf}}
spec: {containers: [{name: g, image: grafana, ports: [{name: web, containerPort: 3000}]}]}
---
apiVersion: v1
kind: Service
metadata: {name: logs, namespace: obs, labels: {app.kubernetes.io/name: loki}}
spec:
  type: NodePort
  ports: [{name: http, port: 3100, targetPort: 3100, nodePort: 31000, protocol: TCP}]
---
apiVersion: v1
kind: Pod
metadata: {name: other, namespace: obs}
spec: {containers: [{name: o, image: x, ports: [{containerPort: 3100}]}]}
)";
    service_ = std::make_unique<ServiceFixture>(zx::testing::ServiceFixtureOptions{.fake = fake});
    service_->Start();
  }
  json::value Get(const std::string& path, int want = 200) {
    auto r = service_->Call("GET", "/api/v1/lookup" + path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return Parse(r.body);
  }
  std::unique_ptr<ServiceFixture> service_;
};

TEST_F(LookupRoutes, ToolsByNameAndLabelWithTheirPorts) {
  EXPECT_EQ(Get("/tools").at("count"), 12);
  auto grafana = Get("/cluster/fake/tool/%20Grafana%20");
  EXPECT_EQ(grafana.at("tool"), "grafana");
  EXPECT_EQ(grafana.at("count"), 1);
  EXPECT_EQ(
      json::serialize(grafana.at("instances")),
      R"([{"serviceAddress":"grafana.obs.svc.cluster.local","namespace":"obs",)"
      R"("serviceType":"ClusterIP","serviceUrl":"http://grafana.obs.svc.cluster.local:80","ports":)"
      R"([{"name":"http","port":80,"targetPort":3000,"containerPort":3000,"protocol":"TCP"}]}])");
  // A Service without a selector has no pods to resolve its ports against.
  auto loki = Get("/cluster/fake/tool/loki").at("instances").at(0);
  EXPECT_EQ(loki.at("serviceType"), "NodePort");
  EXPECT_EQ(json::serialize(loki.at("ports")),
            R"([{"name":"http","port":3100,"targetPort":3100,"containerPort":0,"protocol":"TCP",)"
            R"("nodePort":31000}])");
  EXPECT_EQ(Get("/cluster/fake/tool/jaeger").at("instances"), nullptr);

  ASSERT_TRUE(service_->fake()->ClearRequests().ok());
  auto unknown = Get("/cluster/nowhere/tool/nagios");
  EXPECT_EQ(json::serialize(unknown),
            R"({"cluster":"nowhere","count":0,"instances":[],"tool":"nagios"})");
  EXPECT_TRUE(service_->fake()->Requests().value().empty());
  EXPECT_EQ(Get("/cluster/nowhere/tool/grafana", 500).at("error"),
            "Failed to find tool in cluster: failed to get context for cluster nowhere: key not "
            "found");

  auto r = service_->Call("POST", "/api/v1/lookup/cluster/fake/tools",
                          R"({"tools":["Loki","loki","nagios"]})");
  EXPECT_EQ(r.status, 200);
  auto results = Parse(r.body).at("results").as_object();
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("loki").at("count"), 1);
  EXPECT_EQ(results.at("nagios").at("instances"), json::array());
  r = service_->Call("POST", "/api/v1/lookup/cluster/fake/tools", "{}");
  EXPECT_EQ(Parse(r.body).at("results").as_object().size(), 12u);
  r = service_->Call("POST", "/api/v1/lookup/cluster/fake/tools", R"({"tools":"loki"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Parse(r.body).at("error"),
            "Invalid request format: \"tools\" must be a list of strings");
}

// A namespace list that fails is a failure, not "nothing found".
TEST_F(LookupRoutes, AFailedNamespaceListIsAnError) {
  zx::testing::FakeFault f;
  f.method = "GET";
  f.path = "^/api/v1/namespaces([?]|$)";
  f.status = 403;
  ASSERT_TRUE(service_->fake()->InjectFault(f).ok());
  auto e = Get("/cluster/fake/tool/grafana", 500).at("error");
  EXPECT_EQ(std::string(e.as_string())
                .rfind("Failed to find tool in cluster: failed to list namespaces: ", 0),
            0u)
      << e;
}

}  // namespace
