// The Prometheus and OpenCost add-ons through their routes, installed by real helm from the
// stand-in charts of tests/fake-charts into the fake API server: installs answer at once with
// an operation to poll, status and sources read the Helm release by its labels, and bad input
// never reaches helm or the cluster.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "zx/base/atomic_file.h"
#include "zx/testing/fake_charts.h"
#include "zx/testing/fake_prometheus.h"
#include "zx/testing/service_fixture.h"
#include "zx/testing/test_ca.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zx::testing::FakeCharts;
using zx::testing::ServiceFixture;

json::value Parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value(nullptr) : v;
}

class AddonRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("zx-addons-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    auto suite = zx::testing::TrustedCharts::Start("zx-addons-pki-");
    ASSERT_TRUE(suite.ok()) << suite.error().what();
    suite_ = suite->release();
    charts_ = &suite_->charts();
    // helm through a wrapper that notes each run.
    const std::string wrapper = (*dir_ / "helm").string();
    ASSERT_TRUE(zx::WriteFileAtomic(wrapper, "#!/bin/sh\necho \"$1\" >> " +
                                                 (*dir_ / "helm-runs").string() + "\nexec " +
                                                 zx::testing::HelmBinary() + " \"$@\"\n")
                    .ok());
    ::chmod(wrapper.c_str(), 0755);
  }
  static void TearDownTestSuite() {
    delete suite_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  void Start(std::map<std::string, std::string> env = {}) {
    env.emplace("ZEPHRANOX_HELM_PATH", (*dir_ / "helm").string());
    env.emplace("PROMETHEUS_REPO_URL", charts_->repo_url());
    env.emplace("OPENCOST_REPO_URL", charts_->repo_url());
    zx::testing::FakeApiServerOptions fake;
    fake.controller_delay = 5ms;
    service_ = std::make_unique<ServiceFixture>(
        zx::testing::ServiceFixtureOptions{.env = env, .fake = fake});
    service_->Start();
  }
  void TearDown() override { service_.reset(); }

  static size_t HelmRuns() {
    std::ifstream in(*dir_ / "helm-runs");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  json::value Call(const std::string& method, const std::string& path, const std::string& body = "",
                   int want = 200) {
    auto r = service_->Call(method, "/api/v1/cluster/fake/metrics" + path, body);
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return Parse(r.body);
  }

  // Polls the operation route until the operation ends.
  json::value Operation(const json::value& started) {
    EXPECT_TRUE(started.is_object() && started.as_object().contains("operationId"));
    const std::string id(started.at("operationId").as_string());
    json::value op;
    for (int i = 0; i < 6000; ++i) {
      op = Parse(service_->Call("GET", "/api/v1/operations/" + id).body).at("data");
      if (op.at("status") == "completed" || op.at("status") == "failed") break;
      std::this_thread::sleep_for(20ms);
    }
    return op;
  }

  static fs::path* dir_;
  static zx::testing::TrustedCharts* suite_;
  static FakeCharts* charts_;
  std::unique_ptr<ServiceFixture> service_;
};

fs::path* AddonRoutes::dir_ = nullptr;
zx::testing::TrustedCharts* AddonRoutes::suite_ = nullptr;
FakeCharts* AddonRoutes::charts_ = nullptr;

TEST_F(AddonRoutes, HelmInstalledStacksAreRecognisedByTheirReleaseLabels) {
  Start();
  auto prom = zx::testing::FakePrometheus::Start();
  ASSERT_TRUE(prom.ok()) << prom.error().what();
  const std::string values =
      R"({"values":{"prometheus":{"service":{"annotations":{"fake.zx/proxy-target":")" +
      (*prom)->target() + R"("}}}}})";
  auto started = Call("POST", "/prometheus/install", values);
  EXPECT_EQ(started.at("message"), "Prometheus installation started successfully");
  auto op = Operation(started);
  ASSERT_EQ(op.at("status"), "completed") << json::serialize(op);
  EXPECT_EQ(op.at("type"), "prometheus-install");
  EXPECT_EQ(op.at("maxRetries"), 1);

  auto status = Call("GET", "/prometheus/status").at("status");
  EXPECT_EQ(status.at("installMethod"), "helm");
  EXPECT_EQ(status.at("namespace"), "monitoring");
  EXPECT_EQ(status.at("version"), "v2.42.0");
  EXPECT_TRUE(status.as_object().contains("installTime"));
  EXPECT_EQ(
      json::serialize(status.at("componentsUp")),
      R"(["prometheus-grafana","prometheus-kube-prometheus-operator",)"
      R"("prometheus-kube-state-metrics","alertmanager-prometheus-kube-prometheus-alertmanager",)"
      R"("prometheus-prometheus-kube-prometheus-prometheus"])");
  auto sources = Call("GET", "/sources").at("sources");
  EXPECT_EQ(json::serialize(sources),
            R"([{"type":"Kubernetes Metrics Server","status":"available"},{"type":"Prometheus",)"
            R"("endpoint":"http://prometheus-kube-prometheus-prometheus.monitoring.svc.cluster.)"
            R"(local:9090","status":"available"}])");

  // OpenCost finds the Prometheus server, not the first "prometheus..." Service (Grafana's).
  op = Operation(Call("POST", "/opencost/install", "{}"));
  ASSERT_EQ(op.at("status"), "completed") << json::serialize(op);
  auto cost = Call("GET", "/opencost/status").at("status");
  EXPECT_EQ(cost.at("installMethod"), "helm");
  EXPECT_EQ(cost.at("namespace"), "opencost");
  EXPECT_EQ(cost.at("version"), "1.104.0");
  EXPECT_EQ(cost.at("status"), "running");
  EXPECT_EQ(cost.at("prometheusUrl"),
            "http://prometheus-kube-prometheus-prometheus.monitoring.svc.cluster.local:9090");
  EXPECT_EQ(cost.at("uiEndpoint"), "http://opencost.opencost.svc.cluster.local:9003");
  EXPECT_EQ(cost.at("apiEndpoint"), "http://opencost.opencost.svc.cluster.local:9002");

  EXPECT_EQ(Call("POST", "/opencost/uninstall").at("message"), "OpenCost uninstalled successfully");
  EXPECT_EQ(Call("GET", "/opencost/status").at("status"), json::parse(R"({"installed":false})"));
  EXPECT_EQ(Call("POST", "/prometheus/uninstall").at("message"),
            "Prometheus uninstalled successfully");
  EXPECT_EQ(Call("GET", "/prometheus/status").at("status"), json::parse(R"({"installed":false})"));
}

TEST_F(AddonRoutes, DirectStackIsFoundAndRemovedByItsFixedNames) {
  Start();
  ASSERT_TRUE(service_->fake()
                  ->Seed("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: "
                         "prometheus-server, namespace: metrics}\nspec: {selector: {matchLabels: "
                         "{app: p}}, template: {metadata: {labels: {app: p}}, spec: {containers: "
                         "[{name: p, image: 'registry.local:5000/prometheus'}]}}}\n---\n"
                         "apiVersion: v1\nkind: Service\nmetadata: {name: prometheus-server, "
                         "namespace: metrics}\nspec: {ports: [{port: 80}]}\n")
                  .ok());
  json::value status;
  for (int i = 0; i < 500; ++i) {
    status = Call("GET", "/prometheus/status").at("status");
    if (status.as_object().contains("componentsUp")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status.at("installMethod"), "direct");
  EXPECT_EQ(status.at("namespace"), "metrics");
  EXPECT_FALSE(status.as_object().contains("version")) << "a registry port is no tag";
  EXPECT_EQ(status.at("componentsUp"), json::parse(R"(["prometheus-server"])"));
  EXPECT_EQ(json::serialize(Call("GET", "/sources").at("sources").as_array()[1]),
            R"({"type":"Prometheus","endpoint":"http://prometheus-server.metrics.svc.cluster.)"
            R"(local:80","status":"available"})");
  Call("POST", "/prometheus/uninstall?namespace=metrics");
  EXPECT_EQ(Call("GET", "/prometheus/status").at("status"), json::parse(R"({"installed":false})"));
}

// The namespace setting is the default of install, uninstall and status alike.
TEST_F(AddonRoutes, TheNamespaceSettingServesInstallUninstallAndStatus) {
  Start({{"OPENCOST_NAMESPACE", "costs"}});
  auto op = Operation(Call("POST", "/opencost/install", "{}"));
  ASSERT_EQ(op.at("status"), "completed") << json::serialize(op);
  auto cost = Call("GET", "/opencost/status").at("status");
  EXPECT_EQ(cost.at("installMethod"), "helm");
  EXPECT_EQ(cost.at("namespace"), "costs");
  EXPECT_FALSE(cost.as_object().contains("prometheusUrl")) << "no Prometheus in the cluster";
  Call("POST", "/opencost/uninstall");
  EXPECT_EQ(Call("GET", "/opencost/status").at("status"), json::parse(R"({"installed":false})"));
}

TEST_F(AddonRoutes, AFailingChartEndsAsAFailedOperationWithHelmsText) {
  Start({{"PROMETHEUS_CHART_VERSION", "9.9.9"}});
  auto op = Operation(Call("POST", "/prometheus/install", "{}"));
  EXPECT_EQ(op.at("status"), "failed");
  EXPECT_EQ(op.at("retryCount"), 1) << "run once";
  const std::string error(op.at("error").as_string());
  EXPECT_EQ(error.rfind("failed to install/upgrade prometheus: ", 0), 0u) << error;
  EXPECT_NE(error.find("9.9.9"), std::string::npos) << error;
}

// Names that are not names, and settings that are not https, never reach helm or the cluster.
TEST_F(AddonRoutes, BadInputRunsNoHelmAndNoRequest) {
  Start({{"OPENCOST_REPO_URL", "http://charts.example/opencost"}});
  ASSERT_TRUE(service_->fake()->ClearRequests().ok());
  const size_t runs = HelmRuns();
  for (const std::string& ns :
       {std::string("a/b"), std::string(".."), std::string("-n"), std::string("a\0b", 3)}) {
    json::object body{{"namespace", ns}};
    Call("POST", "/prometheus/install", json::serialize(body), 400);
  }
  const std::string nul = json::serialize(json::object{{"namespace", std::string("a\0b", 3)}});
  Call("POST", "/opencost/install", nul, 400);
  for (const char* q : {"%2F", "..", "-n", "a%00b", "--all"})
    Call("POST", std::string("/prometheus/uninstall?namespace=") + q, "", 400);
  auto refused = Call("POST", "/opencost/install", "{}", 500);
  EXPECT_EQ(refused.at("error"),
            "failed to install OpenCost: OPENCOST_REPO_URL must be an https address: "
            "\"http://charts.example/opencost\"");
  EXPECT_EQ(HelmRuns(), runs);
  auto reqs = service_->fake()->Requests().value();
  EXPECT_TRUE(reqs.empty()) << reqs.size() << " requests, the first " << reqs[0].path;
}

}  // namespace
