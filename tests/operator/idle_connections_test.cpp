// Every kind of cluster call of the service binary keeps working when the API server closes the
// keep-alive connections the service left idle, as servers and load balancers do after their own
// idle time: one by one, after a burst of concurrent calls, and after a restart of the service.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "operator_process.h"
#include "zx/kube/kubeconfig.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {
namespace {

using zx::testing::FakeApiServer;

// Short, so that a test crosses the idle time-out within a fraction of a second.
constexpr std::chrono::milliseconds kIdleTimeout{200};

constexpr const char* kSeed = R"(apiVersion: v1
kind: Pod
metadata: {name: web-1, namespace: default, labels: {app: web}}
spec: {containers: [{name: c, image: "nginx:1.25"}]}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: web-config, namespace: default, labels: {app: web}}
data: {k: v}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: scanner
  namespace: security
  labels: {app.kubernetes.io/name: trivy-operator}
spec:
  selector: {matchLabels: {app: scanner}}
  template:
    metadata: {labels: {app: scanner}}
    spec: {containers: [{name: c, image: "scanner:1"}]}
)";

// One cluster call and a text its good answer holds.
struct Call {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  const char* expect;
};

// "fake" has no search index, so its search is a live one; "indexed" answers from its index.
const Call kCalls[] = {
    {"proxy", "GET", "/api/v1/clusters/fake/api/v1/namespaces", "", "\"NamespaceList\""},
    {"helm releases", "GET", "/api/v1/cluster/fake/helm/releases?allNamespaces=true", "", ""},
    {"search (index)", "POST", "/api/v1/cluster/indexed/search", R"({"query": "web-config"})",
     "\"source\":\"index\""},
    {"live search", "POST", "/api/v1/cluster/fake/search", R"({"query": "web-config"})",
     "\"source\":\"k8s_api\""},
    {"trivy status", "GET", "/api/v1/cluster/fake/trivy/status", "", "\"installed\":true"},
    {"cluster images", "GET", "/api/v1/cluster/fake/images", "", "nginx:1.25"},
    {"images to scan", "GET", "/api/v1/cluster/fake/images?skipExcluded=true", "", "nginx:1.25"},
    {"metrics", "GET", "/api/v1/cluster/fake/metrics/pods/default/web-1", "", "web-1"},
    {"graph", "POST", "/api/v1/cluster/fake/canvas",
     R"({"namespace":"default","group":"","version":"v1","resource_type":"pods","resource_name":"web-1"})",
     "web-1"},
};

class IdleConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions options;
    options.seed_yaml = kSeed;
    options.idle_timeout = kIdleTimeout;
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
    auto text = fake_->KubeconfigYaml();
    ASSERT_TRUE(text.ok());
    auto cfg = zx::kube::ParseKubeconfig(*text);
    ASSERT_TRUE(cfg.ok());
    cfg->contexts["indexed"] = cfg->contexts["fake"];
    kubeconfig_ = home_.path() / "kubeconfig";
    ASSERT_TRUE(zx::kube::WriteKubeconfigFile(kubeconfig_.string(), *cfg).ok());
    Start();
    // The pod runs (its metrics and images are there), and the index is built.
    ASSERT_TRUE(Poll([&] {
      auto pod = fake_->GetObject("/api/v1/namespaces/default/pods/web-1");
      return pod.ok() && pod->find("\"Running\"") != std::string::npos;
    }));
    HttpReply built = Send("POST", "/api/v1/cluster/indexed/index", R"({"action": "rebuild"})");
    ASSERT_EQ(built.status, 200) << built.body;
  }

  void Start() {
    proc_ = std::make_unique<OperatorProcess>(
        home_.path(), std::vector<std::string>{"-port", "0", "-kubeconfig", kubeconfig_.string()});
    auto port = proc_->WaitForPort(std::chrono::seconds(60));
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc_->StderrLines());
    port_ = *port;
  }
  void Stop() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->WaitForExit(std::chrono::seconds(30)), 0);
    proc_.reset();
  }

  static bool Poll(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  HttpReply Send(const std::string& method, const std::string& target, const std::string& body) {
    std::map<std::string, std::string> headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HttpRequest(port_, method, target, headers, body).value_or(HttpReply{});
  }

  // A failure text for a call whose answer is not its good one; empty when it is.
  std::string Check(const Call& c) {
    HttpReply r = Send(c.method, c.target, c.body);
    if (r.status == 200 && r.body.find(c.expect) != std::string::npos) return "";
    return std::string(c.name) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300);
  }

  void ExpectEveryCallSucceeds(const std::string& when) {
    SCOPED_TRACE(when);
    for (const Call& c : kCalls) {
      const std::string failed = Check(c);
      EXPECT_EQ(failed, "");
    }
  }

  // Waits until the fake has closed every keep-alive connection the service left idle.
  void AwaitIdleGap() {
    auto before = fake_->ConnectionState();
    ASSERT_TRUE(before.ok()) << before.error().what();
    auto s = fake_->AwaitIdleClosed(before->idle_closed);
    ASSERT_TRUE(s.ok()) << s.error().what();
  }

  TempDir home_;
  std::unique_ptr<FakeApiServer> fake_;
  std::filesystem::path kubeconfig_;
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};

TEST_F(IdleConnections, EveryClusterCallSucceedsAcrossIdleGaps) {
  for (int round = 1; round <= 3; ++round) {
    ExpectEveryCallSucceeds("round " + std::to_string(round));
    AwaitIdleGap();
  }
}

// Many calls at once leave many kept connections; after the server closed them all, each call
// one by one still succeeds.
TEST_F(IdleConnections, ABurstThenAnIdleGapThenCallsOneByOne) {
  const Call* burst[] = {&kCalls[0], &kCalls[1], &kCalls[5]};  // proxy, helm, images
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int i = 0; i < 8; ++i)
    for (const Call* c : burst)
      threads.emplace_back([&, c] {
        std::string failed = Check(*c);
        std::lock_guard lock(mu);
        if (!failed.empty()) failures.push_back(failed);
      });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  AwaitIdleGap();
  for (int i = 0; i < 2; ++i)
    for (const Call* c : burst) EXPECT_EQ(Check(*c), "");
  ExpectEveryCallSucceeds("after the burst and the gap");
}

// A restarted service reaches the same cluster afresh, and keeps doing so across idle gaps.
TEST_F(IdleConnections, AfterAServiceRestart) {
  ExpectEveryCallSucceeds("before the restart");
  Stop();
  Start();
  ExpectEveryCallSucceeds("after the restart");
  AwaitIdleGap();
  ExpectEveryCallSucceeds("after the restart and an idle gap");
}

}  // namespace
}  // namespace zephranox::testing
