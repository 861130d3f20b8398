// The pod metrics collector and the metrics server's queued install and removal against the
// fake API server, with kubectl judging the installed objects and the monitoring stand-in
// answering Prometheus behind the API server's service proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "pkg/clusters/clusters.h"
#include "pkg/metrics/metrics_server.h"
#include "pkg/metrics/pod_metrics.h"
#include "zx/base/json.h"
#include "zx/base/subprocess.h"
#include "zx/kube/transport.h"
#include "zx/testing/fake_apiserver.h"
#include "zx/testing/fake_prometheus.h"

namespace zephranox::metrics {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using zx::testing::FakeApiServer;

// Calls pred about every 20 ms until it returns true or the limit has passed, on the steady clock
// so that a change of wall time cannot stretch or cut the wait. The call after the loop catches a
// condition that came true during the last sleep, so pred runs at least once even with a zero
// limit. Callers let pred write to captured variables and then assert on what its last call left
// there.
template <typename Pred>
bool PollFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Callers pass either a bare fragment such as "metrics.k8s.io" or a path anchored with ^. The
// fields not set here keep the defaults of FakeFault.
zx::testing::FakeFault Fault(std::string method, std::string path, int status) {
  zx::testing::FakeFault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  return f;
}

// The stand-in's answer table: one sample per query.
std::string Answers(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Builds {"<query>": {"value": "0.025"}, ...}. The full query text is the key, so it has to be
  // spelled as the controller sends it, spaces included; a query listed twice keeps its last
  // value.
  json::object o;
  for (const auto& [query, value] : rows) o[query] = json::object{{"value", value}};
  return zx::SerializeJson(o);
}

// The numbers here feed the assertions below. A usage of 50m against the CPU request of 100m gives
// 50 percent, and the 25m read from Prometheus gives 25 percent. There is no CPU limit, so the
// request is the base of the percentage.
constexpr const char* kPod = R"(apiVersion: v1
kind: Pod
metadata:
  name: web
  namespace: shop
  annotations: {fake.zx/cpu: 50m, fake.zx/memory: 64Mi}
spec:
  containers:
  - name: app
    image: nginx:1.25
    resources: {requests: {cpu: 100m, memory: 128Mi}, limits: {memory: 256Mi}}
)";

// Gives each test its own fake API server, seeded with kPod, and a temporary directory for the
// kubeconfig and kubectl's cache. The code under test and kubectl both reach the server through
// that kubeconfig, whose context is named "fake". MetricsServerOperations builds on it.
class PodMetricsCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions options;
    options.controller_delay = 5ms;
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
    ASSERT_TRUE(fake_->Seed(kPod).ok());
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "metrics-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto path = fake_->WriteKubeconfig(dir_ / "config");
    ASSERT_TRUE(path.ok()) << path.error().what();
    kubeconfig_ = path->string();
    store_ = kubeconfig::NewContextStore();
    ASSERT_TRUE(
        kubeconfig::LoadAndStoreKubeConfigs(*store_, kubeconfig_, kubeconfig::KubeConfig).ok());
    clusters_ = std::make_shared<clusters::Clusters>(store_);
    // Every controller of a test shares this one client, which belongs to the cluster entry of the
    // "fake" context.
    rest_ = (*clusters_->For("fake"))->Rest();
  }
  void TearDown() override {
    // The clients run on the clusters' I/O thread: they go before it stops.
    rest_.reset();
    clusters_->Stop();
    fs::remove_all(dir_);
  }

  // A Prometheus controller on the same cluster client as the metrics controller. The empty
  // environment map keeps variables of the machine running the tests from choosing an endpoint,
  // and the addon directory lies in the test's temporary directory.
  std::shared_ptr<prometheus::Controller> Prometheus() {
    config::Paths paths;
    paths.HelmAddonDir = (dir_ / "addons").string();
    auto addons = std::make_shared<helm::AddonClient>(paths, helm::AddonClientOptions{});
    auto set = clusters_->For("fake");
    return std::make_shared<prometheus::Controller>((*set)->context(), rest_, addons,
                                                    config::EnvReader::FromMap({}));
  }

  // Compares the whole path and not a prefix, so a read of one pod below ".../pods" does not count
  // as a read of the list.
  size_t Count(const std::string& method, const std::string& path) {
    size_t n = 0;
    // The named local keeps the result alive for the whole loop; a range-for directly over the
    // value() of a temporary could outlive that temporary.
    auto reqs = fake_->Requests();
    for (const auto& r : reqs.value())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  // Runs the real kubectl as a second opinion on the objects, independent of the client under
  // test. A non-zero exit is returned in status.code for the caller to judge. The cache directory
  // is private to the test, because discovery data cached from another server would give wrong
  // answers here.
  zx::Subprocess::Outcome Kubectl(std::vector<std::string> args) {
    std::vector<std::string> argv{"kubectl", "--kubeconfig", kubeconfig_, "--cache-dir",
                                  (dir_ / "kubectl-cache").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return zx::Subprocess(argv).Stdin("").Timeout(60s).Run().value();
  }

  // Members are destroyed in reverse order: io_ goes first and the server last, so the server
  // outlives the clients that talk to it. Keep fake_ at the top when adding members.
  std::unique_ptr<FakeApiServer> fake_;
  fs::path dir_;
  std::string kubeconfig_;
  std::shared_ptr<kubeconfig::ContextStore> store_;
  std::shared_ptr<clusters::Clusters> clusters_;
  std::shared_ptr<const zx::kube::RestClient> rest_;
  zx::kube::IoThread io_;
};

// The 90-second validity, the history bound, a stale record with its refresh error, and the
// sweep's eviction age, on an injected clock.
TEST_F(PodMetricsCollector, CacheHistoryAndStaleRecords) {
  // The controller reads this variable by reference through the lambda, so adding to it ages the
  // records without sleeping. It has to be declared before the controller that uses it.
  auto now = std::chrono::steady_clock::now();
  // The null second argument means no Prometheus source, which is why the later error says "no
  // fallback available".
  MetricsController c(rest_, nullptr, {.MaxHistoryPoints = 3, .MetricsValidDuration = 90},
                      [&] { return now; });
  std::shared_ptr<const PodMetrics> first;
  // The first reading may fail while the fake is still bringing the pod up, hence the polling. The
  // injected clock stands still meanwhile, so the record that is finally stored has age 0.
  ASSERT_TRUE(PollFor([&] {
    auto m = io_.Run(c.GetPodMetrics("shop", "web"));
    if (m) first = *m;
    return m.ok();
  }));
  EXPECT_EQ(first->Source, "metrics-server");
  EXPECT_EQ(first->CPU.CurrentUsage, "50m");
  EXPECT_EQ(first->CPU.RequestedCPU, "100m");
  EXPECT_DOUBLE_EQ(first->CPU.UsagePercentage, 50);
  EXPECT_EQ(first->Memory.CurrentUsage, "64Mi");
  EXPECT_EQ(first->Memory.LimitMemory, "256Mi");
  EXPECT_EQ(first->History.size(), 1u);
  const std::string path = "/apis/metrics.k8s.io/v1beta1/namespaces/shop/pods";
  // Taken after the polling, which may have read the list several times; the checks below compare
  // against this baseline and not against a fixed number.
  const size_t reads = Count("GET", path);

  // At 89.9 s the record is still valid, and the same shared pointer comes back. The next step
  // brings the age to exactly 90 s, which already counts as expired and costs one more read.
  now += 89900ms;
  EXPECT_EQ(io_.Run(c.GetPodMetrics("shop", "web")).value(), first) << "answered from the cache";
  EXPECT_EQ(Count("GET", path), reads);
  now += 100ms;
  auto second = io_.Run(c.GetPodMetrics("shop", "web")).value();
  EXPECT_EQ(Count("GET", path), reads + 1);
  EXPECT_EQ(second->History.size(), 2u);
  // With these two refreshes there are four readings, at 0, 90, 180 and 270 s. The bound of 3
  // drops the one at 0 s and keeps the rest, oldest first.
  for (int i = 0; i < 2; ++i) {
    now += 90s;
    second = io_.Run(c.GetPodMetrics("shop", "web")).value();
  }
  ASSERT_EQ(second->History.size(), 3u) << "the newest points only";
  EXPECT_LT(second->History[0].Timestamp, second->History[2].Timestamp);
  // The reply text stored with a record is that of the record, history included.
  EXPECT_EQ(second->JsonText(), zx::SerializeJson(second->ToJson(), zx::JsonOrder::kAsStored));

  // From here on the reads of the metrics API answer 503. The record is 90 s old at the next call,
  // so a refresh is tried and fails, and the old record is returned as a success that carries the
  // error.
  ASSERT_TRUE(fake_->InjectFault(Fault("GET", "metrics.k8s.io", 503)).ok());
  now += 90s;
  auto stale = io_.Run(c.GetPodMetrics("shop", "web"));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ((*stale)->RefreshError.rfind(
                "failed to get metrics and no fallback available: failed to get pod metrics: ", 0),
            0u)
      << (*stale)->RefreshError;
  // A failed refresh adds no point to the history.
  EXPECT_EQ((*stale)->History.size(), 3u);
  EXPECT_TRUE((*stale)->ToJson().contains("refreshError"));
  EXPECT_NE((*stale)->JsonText().find("\"refreshError\":"), std::string::npos)
      << "not the cached record's text";

  // Last stored 90 s ago: kept at 179 s, gone at 181 s; then the failure is the answer.
  now += 89s;
  c.CleanupCache();
  EXPECT_EQ(c.CacheSize(), 1u);
  // The last good reading was at 270 s and the clock now stands at 451 s, an age of 181 s. The
  // failed refresh at 360 s did not renew the record; counted from there it would be only 91 s
  // old.
  now += 2s;
  c.CleanupCache();
  EXPECT_EQ(c.CacheSize(), 0u);
  EXPECT_FALSE(io_.Run(c.GetPodMetrics("shop", "web")).ok());
}

// Without the metrics API the reading comes from Prometheus, through the API server's service
// proxy on the cluster's own connection; failures of both sources are named.
TEST_F(PodMetricsCollector, PrometheusFallbackThroughTheServiceProxy) {
  auto prom = zx::testing::FakePrometheus::Start();
  ASSERT_TRUE(prom.ok()) << prom.error().what();
  ASSERT_TRUE(fake_->Set("metrics", "off").ok());
  auto c = NewMetricsController(rest_, Prometheus(), {});

  // Neither source can answer yet: the metrics API is off and no Prometheus service exists in the
  // cluster. The error joins both causes, the metrics API's first.
  auto none = io_.Run(c->GetPodMetrics("shop", "web"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().what().rfind("failed to get metrics: failed to get pod metrics: ", 0), 0u);
  EXPECT_NE(none.error().what().find(", no available Prometheus endpoint found (prometheus)"),
            std::string::npos)
      << none.error().what();

  // The annotation tells the fake where its service proxy forwards requests for this Service. The
  // same controller that just failed finds the endpoint now, so a failed search must not be
  // remembered as final.
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: "
                         "prometheus-server, namespace: monitoring}\nspec: {selector: "
                         "{matchLabels: {app: p}}, template: {metadata: {labels: {app: p}}, "
                         "spec: {containers: [{name: p, image: 'prom/prometheus:v2.45.0'}]}}}\n"
                         "---\napiVersion: v1\nkind: Service\nmetadata: {name: prometheus-server, "
                         "namespace: monitoring, annotations: {fake.zx/proxy-target: '" +
                         (*prom)->target() + "'}}\nspec: {ports: [{port: 80}]}\n")
                  .ok());
  // The label selectors as the controller writes them. The pod totals below add filters that leave
  // out the pause container and the series without a container name, which would otherwise be
  // counted on top of the real containers.
  const std::string sel = "namespace=\"shop\", pod=\"web\"";
  const std::string csel = sel + ", container=\"app\"";
  auto answered = (*prom)->Answers(Answers({
      {"sum(rate(container_cpu_usage_seconds_total{" + sel +
           ", container!=\"POD\", container!=\"\"}[5m]))",
       "0.025"},
      {"sum(container_memory_working_set_bytes{" + sel +
           ", container!=\"POD\", container!=\"\"})/1024/1024",
       "128"},
      {"rate(container_cpu_usage_seconds_total{" + csel + "}[5m])", "0.025"},
      {"container_memory_working_set_bytes{" + csel + "}/1024/1024", "128"},
  }));
  ASSERT_TRUE(answered.ok()) << answered.error().what();
  auto m = io_.Run(c->GetPodMetrics("shop", "web"));
  ASSERT_TRUE(m.ok()) << m.error().what();
  EXPECT_EQ((*m)->Source, "prometheus");
  EXPECT_EQ((*m)->CPU.CurrentUsage, "25m");
  EXPECT_EQ((*m)->Memory.CurrentUsage, "128Mi");
  // The memory queries already divide down to MiB, so the answer "128" becomes 128 * 1024 * 1024 =
  // 134217728 bytes.
  EXPECT_EQ((*m)->Memory.CurrentUsageBytes, 134217728);
  ASSERT_EQ((*m)->Containers.size(), 1u);
  EXPECT_EQ((*m)->Containers[0].Memory.CurrentUsageMiB, 128);
  EXPECT_DOUBLE_EQ((*m)->Containers[0].CPU.UsagePercentage, 25);
  // Two queries for the pod and two for its single container make four. It is a lower bound
  // because finding the endpoint may send queries of its own.
  EXPECT_GE(Count("GET",
                  "/api/v1/namespaces/monitoring/services/prometheus-server:80/proxy/api/v1/query"),
            4u);

  // A value Prometheus can answer but JSON cannot carry.
  ASSERT_TRUE((*prom)->Control("reset").ok());
  ASSERT_TRUE((*prom)
                  ->Answers(Answers({{"sum(rate(container_cpu_usage_seconds_total{namespace="
                                      "\"shop\", pod=\"api\", container!=\"POD\", "
                                      "container!=\"\"}[5m]))",
                                      "NaN"}}))
                  .ok());
  // Asks for another pod than before because "web" has a cached record, which would come back as a
  // stale success; "api" has none, so the failure itself is the answer.
  auto nan = io_.Run(c->GetPodMetrics("shop", "api"));
  ASSERT_FALSE(nan.ok());
  EXPECT_NE(nan.error().what().find("failed to query pod CPU usage: invalid metric value "
                                    "(prometheus)"),
            std::string::npos)
      << nan.error().what();
}

// Each run gets its own fast queue and the manager's options.
class MetricsServerOperations : public PodMetricsCollector {
 protected:
  // Called by each test and not from SetUp, so that a test can choose its own timeouts. The
  // processor has to be registered before the first Install or Uninstall. The short retry delay
  // lets a run that fails repeatedly use up its retries quickly.
  void Manager(MetricsServerOptions options = {.verify_timeout = 60s, .verify_interval = 50ms}) {
    utils::QueueConfig qc;
    qc.RetryDelay = 20ms;
    queue_ = std::make_shared<utils::Queue>(qc);
    manager_ = std::make_shared<MetricsServerManager>(store_, clusters_, queue_, options);
    RegisterMetricsProcessor(manager_);
  }
  // The queue stops first, so that no worker is still running steps on the clients. Its processor
  // holds a reference to the manager and the manager refers to the queue, so resetting manager_
  // alone does not end the manager; the clusters are stopped last, by the base class. The check
  // covers a test that ended before calling Manager().
  void TearDown() override {
    if (queue_) queue_->Stop();
    manager_.reset();
    queue_.reset();
    PodMetricsCollector::TearDown();
  }
  // Returns the state after the run; the operation passed in is the copy made when it was queued
  // and does not change. The wait of 120 s is longer than the default verify_timeout of 60 s, so a
  // slow install ends with its own error first. EXPECT is used because ASSERT cannot return from a
  // function with a result.
  utils::Operation Done(const utils::Operation& op) {
    EXPECT_TRUE(queue_->WaitUntilDone(op.ID, 120s));
    return *queue_->GetOperation(op.ID);
  }
  std::shared_ptr<utils::Queue> queue_;
  std::shared_ptr<MetricsServerManager> manager_;
};

// Both controllers are switched off before the seed, so nothing creates the replica and the status
// can be read once without polling. The Deployment's existence makes it Installed, while 0 of 1
// ready replicas keeps it from being Ready.
TEST_F(MetricsServerOperations, ADeploymentWithoutAReadyReplicaIsNotReady) {
  Manager();
  ASSERT_TRUE(fake_->Set("podController", "off").ok());
  ASSERT_TRUE(fake_->Set("workloadController", "off").ok());
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: metrics-server, "
                         "namespace: kube-system}\nspec:\n  replicas: 1\n  selector: "
                         "{matchLabels: {k8s-app: metrics-server}}\n  template:\n    metadata: "
                         "{labels: {k8s-app: metrics-server}}\n    spec: {containers: [{name: "
                         "metrics-server, image: 'registry.k8s.io/metrics-server:v0.8.0'}]}\n")
                  .ok());
  auto [status, err] = io_.Run(manager_->GetStatus("fake"));
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(status.Installed);
  EXPECT_FALSE(status.Ready);
  ASSERT_FALSE(status.Components.empty());
  EXPECT_EQ(status.Components[0].Name, "deployment");
  EXPECT_EQ(status.Components[0].Status, "NotReady");
  EXPECT_EQ(status.Components[0].Error, "0 of 1 replicas ready");
}

// GKE- and k3s-style clusters serve the metrics API under another name and namespace: the
// Available registration is what counts, and without one the install stays on offer.
TEST_F(MetricsServerOperations, AnAvailableMetricsApiCountsWhateverServesIt) {
  Manager();
  // With neither a Deployment nor a registration the record says not installed, and the status
  // itself is no error.
  auto [none, none_err] = io_.Run(manager_->GetStatus("fake"));
  ASSERT_TRUE(none_err.ok());
  EXPECT_FALSE(none.Installed);
  EXPECT_FALSE(none.Ready);
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: apiregistration.k8s.io/v1\nkind: APIService\nmetadata: "
                         "{name: v1beta1.metrics.k8s.io}\nspec: {group: metrics.k8s.io, version: "
                         "v1beta1, groupPriorityMinimum: 100, versionPriority: 100, service: "
                         "{name: resource-metrics, namespace: platform-metrics}}\n")
                  .ok());
  MetricsServerStatus status;
  // The fake's registration controller marks it Available shortly after the seed.
  ASSERT_TRUE(PollFor([&] {
    auto [s, err] = io_.Run(manager_->GetStatus("fake"));
    // Copied out on every round so that the assertions after the loop see the last status polled.
    status = s;
    return err.ok() && s.Ready;
  }));
  EXPECT_TRUE(status.Installed);
  EXPECT_TRUE(status.Ready);
  std::vector<std::string> names;
  for (const auto& c : status.Components) names.push_back(c.Name + "=" + c.Status);
  // Without a metrics-server Deployment the list holds just these two entries; the service,
  // service account and role entries of a full install are not reported as missing.
  EXPECT_EQ(names, (std::vector<std::string>{"deployment=NotFound", "apiservice=Ready"}));
}

// A registration that is not Available (its provider broken, FailedDiscoveryCheck) is a metrics
// API that is not ready, with the registration's reason, never an absent one to install.
TEST_F(MetricsServerOperations, ARegisteredMetricsApiThatIsNotAvailableIsNotReadyWithItsReason) {
  Manager();
  // Switched off before the registration is seeded, so it cannot become Available for a moment in
  // between.
  ASSERT_TRUE(fake_->Set("metrics", "off").ok());
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: apiregistration.k8s.io/v1\nkind: APIService\nmetadata: "
                         "{name: v1beta1.metrics.k8s.io}\nspec: {group: metrics.k8s.io, version: "
                         "v1beta1, groupPriorityMinimum: 100, versionPriority: 100, service: "
                         "{name: resource-metrics, namespace: platform-metrics}}\n")
                  .ok());
  // Until the fake's registration controller has judged it, the registration has no conditions
  // (and is not ready for that reason); then it fails its discovery check.
  MetricsServerStatus status;
  ASSERT_TRUE(PollFor([&] {
    auto [s, err] = io_.Run(manager_->GetStatus("fake"));
    status = s;
    return err.ok() && s.Reason.rfind("FailedDiscoveryCheck", 0) == 0;
  })) << status.Reason;
  EXPECT_TRUE(status.Installed);
  EXPECT_FALSE(status.Ready);
  EXPECT_EQ(status.Reason.rfind("FailedDiscoveryCheck: failing or missing response from", 0), 0u)
      << status.Reason;
  EXPECT_EQ(status.ToJson().at("reason").as_string(), status.Reason);
}

// Follows one cluster through the whole cycle: the status of an empty cluster, an install over two
// objects that already exist, the same state seen by kubectl and by GetStatus, the loss of the
// metrics API, and an uninstall in which one delete is refused.
TEST_F(MetricsServerOperations, InstallStatusAndUninstallAsKubectlSeesThem) {
  Manager();
  auto [before, err] = io_.Run(manager_->GetStatus("fake"));
  ASSERT_TRUE(err.ok());
  // The text is compared with its key order, and it shows that empty fields such as version, error
  // and reason are left out.
  EXPECT_EQ(zx::SerializeJson(before.ToJson(), zx::JsonOrder::kAsStored),
            R"({"installed":false,"ready":false,"components":[{"name":"deployment",)"
            R"("type":"Deployment","status":"NotFound"}]})");
  // An object of another owner is left alone and named; ours of an earlier run is updated.
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\n"
                         "metadata: {name: 'system:metrics-server'}\nrules: []\n---\n"
                         "apiVersion: v1\nkind: Service\nmetadata: {name: metrics-server, "
                         "namespace: kube-system, labels: {k8s-app: metrics-server}}\n"
                         "spec: {ports: [{port: 8443}]}\n")
                  .ok());

  // The capital L checks that the install type is matched in any case; its effect is the last
  // container argument asserted further down.
  utils::Operation op = Done(manager_->Install("fake", "Local"));
  EXPECT_EQ(op.Status, utils::StatusCompleted) << op.Error;
  EXPECT_EQ(op.Message,
            "Operation completed successfully: left unchanged (not labelled "
            "k8s-app=metrics-server): ClusterRole system:metrics-server");
  auto r = Kubectl({"get", "deploy,sa,svc", "-n", "kube-system", "-o", "name"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  for (const char* name : {"deployment.apps/metrics-server", "serviceaccount/metrics-server",
                           "service/metrics-server"})
    EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
  r = Kubectl({"get", "svc", "metrics-server", "-n", "kube-system", "-o",
               "jsonpath={.spec.ports[0].port}"});
  // The seeded Service had port 8443 and carried the k8s-app label, so the install took it as its
  // own and changed it to 443.
  EXPECT_EQ(r.out, "443");
  r = Kubectl({"get", "clusterrole", "system:metrics-server", "-o", "jsonpath={.rules}"});
  EXPECT_EQ(r.out, "[]") << "left alone";
  r = Kubectl({"get", "apiservice", kMetricsAPIService});
  EXPECT_NE(r.out.find("kube-system/metrics-server   True"), std::string::npos) << r.out;
  // A full round trip: kubectl reads the pod metrics through the API that the install has just
  // registered.
  r = Kubectl({"top", "pods", "-A"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("metrics-server"), std::string::npos) << r.out;

  auto [status, ok] = io_.Run(manager_->GetStatus("fake"));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(status.Installed);
  EXPECT_TRUE(status.Ready);
  // This is the tag of the Deployment's image.
  EXPECT_EQ(status.Version, "v0.8.0");
  EXPECT_EQ(status.ServiceAddress, "metrics-server.kube-system.svc.cluster.local:443");
  ASSERT_TRUE(status.Deployment);
  EXPECT_EQ(status.Deployment->Args.back(), "--kubelet-insecure-tls");
  std::vector<std::string> names;
  for (const auto& c : status.Components) {
    names.push_back(c.Name + "=" + c.Status);
  }
  // The clusterrole counts as Ready although it is the foreign one with empty rules: the status
  // looks at presence, not at ownership. The order matters too, since the next check takes the
  // registration from the back of the list.
  EXPECT_EQ(names, (std::vector<std::string>{"deployment=Ready", "service=Ready",
                                             "serviceaccount=Ready", "clusterrole=Ready",
                                             "clusterrolebinding=Ready", "apiservice=Ready"}));
  // Without the metrics API the registration is not Available and the server not ready.
  ASSERT_TRUE(fake_->Set("metrics", "off").ok());
  ASSERT_TRUE(PollFor([&] {
    auto [s, e] = io_.Run(manager_->GetStatus("fake"));
    return e.ok() && !s.Ready && s.Components.back().Status == "NotReady";
  }));

  // A delete that fails is named in the summary; the others still run.
  ASSERT_TRUE(fake_
                  ->InjectFault(Fault(
                      "DELETE", "^/api/v1/namespaces/kube-system/services/metrics-server", 403))
                  .ok());
  // A refused delete does not fail the operation: it ends as completed and the message names the
  // step. The kubectl query below therefore leaves out svc, because that Service is still there.
  op = Done(manager_->Uninstall("fake"));
  EXPECT_EQ(op.Status, utils::StatusCompleted);
  EXPECT_EQ(op.Message.rfind("Operation completed successfully: steps that failed: Deleting "
                             "Service: ",
                             0),
            0u)
      << op.Message;
  r = Kubectl({"get", "deploy,sa", "-n", "kube-system", "-o", "name"});
  EXPECT_EQ(r.out.find("metrics-server"), std::string::npos) << r.out;
  r = Kubectl({"get", "apiservice", kMetricsAPIService});
  EXPECT_NE(r.status.code, 0);
}

// What the install left alone for not carrying its mark, the uninstall leaves too.
TEST_F(MetricsServerOperations, UninstallLeavesWhatTheInstallLeftAlone) {
  Manager();
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: metrics-server, "
                         "namespace: kube-system, annotations: {owner: platform-team}}\n")
                  .ok());
  utils::Operation installed = Done(manager_->Install("fake", "production"));
  ASSERT_EQ(installed.Status, utils::StatusCompleted) << installed.Error;
  EXPECT_NE(installed.Message.find("ServiceAccount metrics-server"), std::string::npos)
      << installed.Message;

  utils::Operation removed = Done(manager_->Uninstall("fake"));
  EXPECT_EQ(removed.Status, utils::StatusCompleted) << removed.Error;
  // The whole message is compared, so this also shows that no delete failed and no other object
  // was skipped.
  EXPECT_EQ(removed.Message,
            "Operation completed successfully: left in place (not labelled "
            "k8s-app=metrics-server): ServiceAccount metrics-server");
  auto r = Kubectl({"get", "sa", "metrics-server", "-n", "kube-system", "-o",
                    "jsonpath={.metadata.annotations.owner}"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // The owner's annotation is still there, so the account was not deleted and made anew along the
  // way.
  EXPECT_EQ(r.out, "platform-team");
  // What the install made is gone.
  r = Kubectl({"get", "deploy,svc,rolebinding", "-n", "kube-system", "-o", "name"});
  EXPECT_EQ(r.out.find("metrics-server"), std::string::npos) << r.out;
  r = Kubectl({"get", "clusterrole,clusterrolebinding,apiservice", "-o", "name"});
  EXPECT_EQ(r.out.find("metrics-server"), std::string::npos) << r.out;
}

// Covers three ways to fail: a cluster that is not in the kubeconfig, a step the API server
// refuses, and a Deployment that does not become ready. In each case the operation keeps the error
// of the run itself, and the step is named once the steps have begun.
TEST_F(MetricsServerOperations, FailedRunsEndAsTheQueueSays) {
  // The short verify timeout is for the last case, which has to run into it on each attempt.
  Manager({.verify_timeout = 300ms, .verify_interval = 50ms});
  utils::Operation unknown = Done(manager_->Install("nowhere", "production"));
  EXPECT_EQ(unknown.Status, utils::StatusFailed);
  EXPECT_EQ(unknown.Message, "Max retries exceeded");
  EXPECT_EQ(unknown.RetryCount, 3);
  EXPECT_EQ(unknown.Error, "failed to create kubernetes clients: context not found: key not found");

  ASSERT_TRUE(
      fake_->InjectFault(Fault("POST", "^/apis/rbac.authorization.k8s.io/v1/clusterroles", 403))
          .ok());
  utils::Operation forbidden = Done(manager_->Install("fake", "production"));
  EXPECT_EQ(forbidden.Status, utils::StatusFailed);
  EXPECT_EQ(forbidden.Error.rfind("failed at step 'Creating ClusterRoles': ", 0), 0u)
      << forbidden.Error;
  // A failed install is not rolled back. A later run finds these labelled objects and updates
  // them, as the last case here does on its way to the verify step.
  EXPECT_EQ(Kubectl({"get", "sa", "metrics-server", "-n", "kube-system"}).status.code, 0)
      << "the earlier step's object stays";
  ASSERT_TRUE(fake_->ClearFaults().ok());

  // A Deployment that never becomes ready.
  ASSERT_TRUE(fake_->Set("workloadController", "off").ok());
  // The fault is cleared by now, so the steps up to the verification pass; with the workload
  // controller off the Deployment gets no ready replica and the 300 ms run out.
  utils::Operation slow = Done(manager_->Install("fake", "production"));
  EXPECT_EQ(slow.Status, utils::StatusFailed);
  EXPECT_EQ(slow.Error.rfind("failed at step 'Verifying installation': deployment failed to "
                             "become ready within timeout: ",
                             0),
            0u)
      << slow.Error;
}

// An install and an uninstall of one cluster queued together run one after the other.
TEST_F(MetricsServerOperations, OperationsOfOneClusterDoNotInterleave) {
  Manager();
  // Drops the requests of the setup, so that the indexes below refer to these two operations.
  ASSERT_TRUE(fake_->ClearRequests().ok());
  utils::Operation install = manager_->Install("fake", "production");
  utils::Operation uninstall = manager_->Uninstall("fake");
  EXPECT_EQ(Done(install).Status, utils::StatusCompleted) << Done(install).Error;
  EXPECT_EQ(Done(uninstall).Status, utils::StatusCompleted);
  auto reqs = fake_->Requests().value();
  // The request log is in order of arrival, so its indexes stand for time. first_delete starts at
  // the size of the log, meaning none found yet, and takes the first DELETE; last_create moves on
  // with each POST. With POSTs at 3, 5 and 8 and the first DELETE at 12, the check compares 8 with
  // 12.
  size_t last_create = 0, first_delete = reqs.size();
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].method == "POST") last_create = i;
    if (reqs[i].method == "DELETE" && first_delete == reqs.size()) first_delete = i;
  }
  EXPECT_LT(last_create, first_delete);
  auto [status, err] = io_.Run(manager_->GetStatus("fake"));
  // A registration alone would already count as installed, so this shows that the uninstall
  // removed the APIService as well as the Deployment.
  EXPECT_FALSE(status.Installed);
}

}  // namespace
}  // namespace zephranox::metrics
