// The cluster lint report's routes against the fake API server: their texts, and tallies that
// agree with what real kubectl lists on the same fake.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "zx/base/subprocess.h"
#include "zx/testing/service_fixture.h"

namespace {

namespace json = boost::json;
using zx::testing::ServiceFixture;

json::value Parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value(nullptr) : v;
}

// A small shop: two deployments (one never ready: its pods are held), a service with and one
// without pods, configuration in use and spare, a bound claim and a cron job.
constexpr const char* kShop = R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: main
        image: web:1.2
        ports: [{name: http, containerPort: 8080}]
        envFrom: [{configMapRef: {name: web-settings}}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: stuck, namespace: shop}
spec:
  replicas: 1
  selector: {matchLabels: {app: stuck}}
  template:
    metadata: {labels: {app: stuck}, annotations: {fake.zx/hold: "true"}}
    spec: {containers: [{name: main, image: stuck}]}
---
apiVersion: v1
kind: Service
metadata: {name: web, namespace: shop}
spec: {selector: {app: web}, ports: [{port: 80, targetPort: http}]}
---
apiVersion: v1
kind: Service
metadata: {name: ghost, namespace: shop}
spec: {selector: {app: ghost}, ports: [{port: 80}]}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: web-settings, namespace: shop}
data: {mode: fast}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: spare, namespace: shop}
---
apiVersion: v1
kind: Secret
metadata: {name: spare, namespace: shop}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: robot, namespace: shop}
---
apiVersion: batch/v1
kind: CronJob
metadata: {name: nightly, namespace: shop}
spec:
  schedule: "0 1 * * *"
  suspend: true
  jobTemplate: {spec: {template: {spec: {restartPolicy: Never, containers: [{name: j, image: j:1}]}}}}
)";

class ReportRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions fake;
    fake.controller_delay = std::chrono::milliseconds(5);
    fake.seed_yaml = kShop;
    // A hung list ends after 8 s here, not 30 s (long enough for every other list under load).
    service_ = std::make_unique<ServiceFixture>(zx::testing::ServiceFixtureOptions{
        .env = {{"ZEPHRANOX_LINT_LIST_TIMEOUT_MS", "8000"}}, .fake = fake});
    service_->Start();
  }

  // Polls until the web pods run, so that reports taken one after another see the same cluster.
  void WaitForWeb() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto d = Kubectl({"get", "deployment", "web", "-n", "shop", "-o", "json"});
      if (d.is_object() && d.at("status").as_object().contains("availableReplicas") &&
          d.at("status").at("availableReplicas") == 2)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the web pods never ran";
  }
  void TearDown() override { service_.reset(); }

  json::value Kubectl(std::vector<std::string> args) {
    const std::string home = service_->home().string();
    std::vector<std::string> argv{"kubectl", "--kubeconfig", home + "/.kube/config", "--cache-dir",
                                  home + "/kubectl-cache"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = zx::Subprocess(argv)
                   .ReplaceEnvironment({"HOME=" + home, "PATH=/usr/bin:/bin"})
                   .Timeout(std::chrono::seconds(60))
                   .Run();
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return nullptr;
    EXPECT_EQ(out->status.code, 0) << out->err;
    return Parse(out->out);
  }

  std::unique_ptr<ServiceFixture> service_;
};

TEST_F(ReportRoutes, StatusAndFailureTexts) {
  service_->Walk({
      {"GET", "/api/v1/popeye/status", "", 200,
       R"({"available":true,"version":"v0.21.x","method":"library","error":""})"},
      {"GET", "/api/v1/cluster/nope/report", "", 500,
       R"({"error":"Failed to generate cluster report: context 'nope' not found: key not found"})"},
  });
}

TEST_F(ReportRoutes, TalliesMatchWhatKubectlListsAndFaultsAreFound) {
  // The web pods run before the lint starts.
  WaitForWeb();
  auto reply = service_->Call("GET", "/api/v1/cluster/fake/report");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto report = Parse(reply.body);
  EXPECT_EQ(report.at("ClusterName"), "fake");
  EXPECT_EQ(report.at("ContextName"), "fake");
  const auto& popeye = report.at("popeye").as_object();
  EXPECT_FALSE(popeye.at("grade").as_string().empty());
  // Every kind the linter reads is served by the fake.
  EXPECT_FALSE(popeye.contains("errors")) << json::serialize(popeye.at("errors"));

  std::map<std::string, const json::object*> sections;
  for (const auto& s : popeye.at("sections").as_array())
    sections[std::string(s.at("linter").as_string())] = &s.as_object();
  for (const char* kind : {"pods", "deployments", "replicasets", "services", "nodes", "namespaces",
                           "configmaps", "secrets", "serviceaccounts", "cronjobs"}) {
    ASSERT_TRUE(sections.count(kind)) << kind;
    const auto& t = sections[kind]->at("tally").as_object();
    const int64_t sum = t.at("ok").as_int64() + t.at("info").as_int64() +
                        t.at("warning").as_int64() + t.at("error").as_int64();
    auto listed = Kubectl({"get", kind, "-A", "-o", "json"});
    EXPECT_EQ(sum, static_cast<int64_t>(listed.at("items").as_array().size())) << kind;
  }
  // A few of the faults, by path and code.
  auto has = [&](const char* section, const char* path, const char* code) {
    const auto* issues = sections[section]->if_contains("issues");
    if (issues == nullptr || !issues->as_object().contains(path)) return false;
    for (const auto& i : issues->at(path).as_array())
      if (i.at("message").as_string().starts_with(std::string("[") + code + "]")) return true;
    return false;
  };
  EXPECT_TRUE(has("deployments", "shop/stuck", "ZX131"));
  EXPECT_TRUE(has("services", "shop/ghost", "ZX140"));
  EXPECT_TRUE(has("configmaps", "shop/spare", "ZX180"));
  EXPECT_FALSE(has("configmaps", "shop/web-settings", "ZX180"));
  EXPECT_TRUE(has("cronjobs", "shop/nightly", "ZX220"));
  EXPECT_TRUE(has("serviceaccounts", "shop/robot", "ZX182"));
}

// Pods that cannot be read, whether their list hangs or fails, are named in the reply and left
// out of the grade: the score is the mean of the sections that were read.
TEST_F(ReportRoutes, UnreadPodsAreNamedAndLeftOutOfTheGrade) {
  WaitForWeb();
  auto read = service_->Call("GET", "/api/v1/cluster/fake/report");
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_FALSE(Parse(read.body).at("popeye").as_object().contains("errors")) << read.body;
  ASSERT_FALSE(Parse(read.body).at("popeye").as_object().contains("unread")) << read.body;

  struct Case {
    const char* name;
    bool hang;
    int status;
    const char* error;  // empty: the server's text
  };
  const std::vector<Case> cases = {
      {"hung", true, 0, "list timed out after 8000ms"},
      {"failing", false, 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zx::testing::FakeFault fault;
    fault.method = "GET";
    fault.path = "^/api/v1/pods(\\?|$)";
    fault.hang = c.hang;
    fault.status = c.status;
    ASSERT_TRUE(service_->fake()->ClearFaults().ok());
    ASSERT_TRUE(service_->fake()->InjectFault(fault).ok());
    auto reply = service_->Call("GET", "/api/v1/cluster/fake/report");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto popeye = Parse(reply.body).at("popeye").as_object();
    int64_t sum = 0, n = 0;
    for (const auto& s : popeye.at("sections").as_array()) {
      sum += s.at("tally").at("score").to_number<int64_t>();
      ++n;
    }
    ASSERT_GT(n, 0);
    EXPECT_EQ(popeye.at("score").as_int64(), (2 * sum + n) / (2 * n)) << reply.body;
    EXPECT_NE(popeye.at("score").as_int64(), 0);
    EXPECT_EQ(popeye.at("unread"), json::array{"pods"}) << reply.body;
    ASSERT_TRUE(popeye.contains("errors")) << reply.body;
    const auto& errors = popeye.at("errors").as_object();
    ASSERT_TRUE(errors.contains("pods")) << reply.body;
    EXPECT_EQ(errors.size(), 1u) << reply.body;
    if (*c.error != '\0') {
      EXPECT_EQ(errors.at("pods"), c.error);
    }
    for (const auto& s : popeye.at("sections").as_array()) EXPECT_NE(s.at("linter"), "pods");
  }
}

// A user whose rights stop at some kinds (here Kubernetes' read-only role, which leaves Secrets
// out) is graded on what could be read: the score is the mean of the sections read, and the
// kinds refused are named. A pod that takes a Secret is noted, not marked down.
TEST_F(ReportRoutes, OnlyWhatCouldBeReadIsGraded) {
  WaitForWeb();
  ASSERT_TRUE(service_->fake()
                  ->Control("POST", "/__fake/access",
                            R"({"namespaces":[],"resources":["secrets"],"clusterWide":false})")
                  .ok());
  auto reply = service_->Call("GET", "/api/v1/cluster/fake/report");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto popeye = Parse(reply.body).at("popeye").as_object();
  ASSERT_TRUE(popeye.contains("errors")) << reply.body;
  EXPECT_NE(std::string(popeye.at("errors").at("secrets").as_string()).find("forbidden"),
            std::string::npos);
  int64_t sum = 0, n = 0;
  for (const auto& s : popeye.at("sections").as_array()) {
    EXPECT_NE(s.at("linter"), "secrets");
    sum += s.at("tally").at("score").to_number<int64_t>();
    ++n;
    const auto* issues = s.as_object().if_contains("issues");
    if (issues == nullptr) continue;
    for (const auto& [path, list] : issues->as_object())
      for (const auto& i : list.as_array()) {
        if (std::string(i.at("message").as_string()).rfind("[ZX010]", 0) != 0) continue;
        EXPECT_EQ(i.at("level"), 1) << path;
      }
  }
  ASSERT_GT(n, 0);
  EXPECT_EQ(popeye.at("score").to_number<int64_t>(), (2 * sum + n) / (2 * n)) << reply.body;
}

// A cluster none of whose kinds could be read gets no grade: 502 with the first error. It is
// graded again once it answers, also after the service has started again.
TEST_F(ReportRoutes, AClusterThatCannotBeReadGetsNoGrade) {
  ASSERT_TRUE(service_->fake()->Control("POST", "/__fake/connections", R"({"refuse":true})").ok());
  auto refused = service_->Call("GET", "/api/v1/cluster/fake/report");
  EXPECT_EQ(refused.status, 502) << refused.body;
  const std::string text(Parse(refused.body).at("error").as_string());
  EXPECT_EQ(text.rfind("Failed to generate cluster report: ", 0), 0u) << text;
  EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
  EXPECT_EQ(refused.body.find("grade"), std::string::npos) << refused.body;

  ASSERT_TRUE(service_->fake()->Control("POST", "/__fake/connections", R"({"refuse":false})").ok());
  service_->Restart();
  auto read = service_->Call("GET", "/api/v1/cluster/fake/report");
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_TRUE(Parse(read.body).at("popeye").as_object().contains("grade")) << read.body;
}

}  // namespace
