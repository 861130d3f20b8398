// The security operator's routes against the fake API server and the stand-in chart
// "trivy-operator" of tests/fake-charts, judged by real helm and kubectl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "zx/base/subprocess.h"
#include "zx/testing/fake_charts.h"
#include "zx/testing/service_fixture.h"
#include "zx/testing/test_ca.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using zx::testing::FakeCharts;
using zx::testing::ServiceFixture;

constexpr const char* kApi = "/api/v1/cluster/fake/trivy";

// Text that is not valid JSON gives a null value instead of an exception. Tests therefore check
// is_array() or is_object() before they index into the result where a bad reply would matter.
json::value Parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value(nullptr) : v;
}

// Reads the custom resource definitions as one YAML text for Seed(). A file that cannot be opened
// gives an empty string here, with no error of its own.
std::string SecurityCrds() {
  std::ifstream in(zx::testing::FakeApiServerDir() / "fixtures" / "security-crds.yaml");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The chart repository and its certificates are started once and shared by the whole suite, while
// each test gets a new service with its own fake cluster. Tests drive the routes through Walk() or
// Call(), then ask real helm or kubectl about the same cluster through Helm() and Tool(), so a
// route's answer is compared with what is really there. Cluster state does not carry over between
// tests, but the chart server does.
class TrivyRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = zx::testing::TrustedCharts::Start("zx-trivy-pki-");
    ASSERT_TRUE(suite.ok()) << suite.error().what();
    // From here the raw pointer owns the object until TearDownTestSuite deletes it. The next two
    // pointers are borrowed from it and must not be used after that.
    suite_ = suite->release();
    pki_ = &suite_->pki();
    charts_ = &suite_->charts();
  }
  static void TearDownTestSuite() { delete suite_; }

  void SetUp() override {
    zx::testing::FakeApiServerOptions fake;
    fake.controller_delay = std::chrono::milliseconds(5);
    // The repository URL points the service at the suite's own chart server, so an install takes
    // its chart from there. The helm binary is the same one that Helm() runs.
    service_ = std::make_unique<ServiceFixture>(zx::testing::ServiceFixtureOptions{
        .env = {{"ZEPHRANOX_HELM_PATH", zx::testing::HelmBinary()},
                {"TRIVY_REPO_URL", charts_->repo_url()}},
        .fake = fake});
    service_->Start();
  }
  void TearDown() override { service_.reset(); }

  // Real helm or kubectl on the fake's kubeconfig, with a home of their own.
  json::value Tool(std::vector<std::string> argv) {
    // The tool's HOME is a subfolder of the service's home, which keeps helm's cache and settings
    // apart from the service's. The environment is replaced as a whole, so nothing from the
    // developer's shell, such as another KUBECONFIG, reaches the command.
    const std::string home = service_->home().string();
    auto out = zx::Subprocess(argv)
                   .ReplaceEnvironment({"HOME=" + home + "/tool", "PATH=/usr/bin:/bin",
                                        "SSL_CERT_FILE=" + pki_->ca,
                                        "KUBECONFIG=" + home + "/.kube/config"})
                   .Timeout(std::chrono::seconds(120))
                   .Run();
    // A command that could not be run yields null. One that ran but exited with an error is
    // recorded as a failure, and its output is still parsed, so the caller carries on and may get
    // null from Parse().
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return nullptr;
    EXPECT_EQ(out->status.code, 0) << out->err;
    return Parse(out->out);
  }
  // Callers pass the arguments alone, because the binary's path is put in front here. They ask for
  // "-o json" since Tool() parses the output.
  json::value Helm(std::vector<std::string> args) {
    args.insert(args.begin(), zx::testing::HelmBinary());
    return Tool(std::move(args));
  }

  zx::testing::HttpReply Call(const std::string& method, const std::string& path) {
    return service_->Call(method, path);
  }

  // Counts fetches of the repository's index in the chart server's request log. That server is
  // shared by the suite, so compare two counts rather than expect an absolute number.
  size_t IndexDownloads() {
    auto seen = charts_->Requests();
    EXPECT_TRUE(seen.ok());
    size_t n = 0;
    // The fallback "[]" keeps as_array() valid when the log could not be read. The count is then 0
    // and the failed expectation above reports the cause.
    const json::value all = Parse(seen.ok() ? *seen : "[]");
    for (const auto& r : all.as_array())
      if (r.at("path").as_string().ends_with("/charts/index.yaml")) ++n;
    return n;
  }

  static zx::testing::TrustedCharts* suite_;
  static const zx::testing::TestPki* pki_;
  static FakeCharts* charts_;
  std::unique_ptr<ServiceFixture> service_;
};

zx::testing::TrustedCharts* TrivyRoutes::suite_ = nullptr;
const zx::testing::TestPki* TrivyRoutes::pki_ = nullptr;
FakeCharts* TrivyRoutes::charts_ = nullptr;

TEST_F(TrivyRoutes, InstallUpgradeAndUninstallThroughTheRoutes) {
  const std::string api = kApi;
  service_->Walk({{"GET", api + "/status", "", 200, R"({"cluster":"fake","installed":false})"}});
  // Taken before the first install, so that fetches made by earlier tests drop out of the
  // difference checked below.
  const size_t before = IndexDownloads();

  service_->Walk({{"POST", api + "/install", "", 200,
                   R"({"cluster":"fake","message":"Trivy operator installed successfully",)"
                   R"("namespace":"trivy-system"})"}});
  auto list = Helm({"list", "-n", "trivy-system", "-o", "json"});
  ASSERT_TRUE(list.is_array());
  // Fatal, because the next lines index element 0.
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("name"), "trivy-operator");
  EXPECT_EQ(list.at(0).at("chart"), "trivy-operator-0.13.0");
  EXPECT_EQ(list.at(0).at("status"), "deployed");
  service_->Walk({{"GET", api + "/status", "", 200, R"({"cluster":"fake","installed":true})"}});

  // Again: an upgrade, and the repository's index is not fetched a second time.
  service_->Walk({{"POST", api + "/install", "", 200,
                   R"({"cluster":"fake","message":"Trivy operator installed successfully",)"
                   R"("namespace":"trivy-system"})"}});
  // helm prints the revision as a string, hence "2" and not 2. A second revision shows that the
  // repeated call upgraded the release instead of installing it anew.
  EXPECT_EQ(Helm({"list", "-n", "trivy-system", "-o", "json"}).at(0).at("revision"), "2");
  // Two installs, one fetch: the first call downloaded the index and the second did without. A
  // result of 2 would mean that the index is fetched per install.
  EXPECT_EQ(IndexDownloads() - before, 1u);

  service_->Walk({{"POST", api + "/uninstall", "", 200,
                   R"({"cluster":"fake","message":"Trivy operator uninstalled successfully"})"}});
  EXPECT_EQ(Helm({"list", "-n", "trivy-system", "-o", "json"}).as_array().size(), 0u);
  // helm keeps the CRDs; they no longer count as an installed operator.
  auto crds = Tool({"kubectl", "get", "crd", "-o", "json"});
  // Counts the definitions by their group suffix. Three must still be there, otherwise the status
  // check below would not prove that leftover definitions are ignored.
  size_t kept = 0;
  for (const auto& c : crds.at("items").as_array())
    if (c.at("metadata").at("name").as_string().ends_with(".aquasecurity.github.io")) ++kept;
  EXPECT_EQ(kept, 3u);
  service_->Walk({{"GET", api + "/status", "", 200, R"({"cluster":"fake","installed":false})"}});
}

TEST_F(TrivyRoutes, AClientThatLeavesDoesNotCancelTheInstall) {
  // The operator's pods stay pending, so helm waits; meanwhile the client hangs up.
  ASSERT_TRUE(service_->fake()->Set("podController", "off").ok());
  // A plain socket lets the test send the request and close the connection without ever reading
  // the reply.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(service_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The request is written out by hand. Content-Length: 0 tells the server that no body follows,
  // so it need not wait for more bytes before it handles the POST.
  const std::string request =
      std::string("POST ") + kApi +
      "/install HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_->port()) +
      "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Runs helm until it lists exactly one release, and gives null once 90 seconds have passed, so
  // is_array() on the result tells success from timeout. The state to wait for lies in the
  // arguments, --pending or --deployed. The deadline is checked between runs, so a slow helm call
  // can overrun it.
  auto poll = [&](const std::vector<std::string>& args) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      auto list = Helm(args);
      if (list.is_array() && list.as_array().size() == 1) return list;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return json::value(nullptr);
  };
  // The hang-up must wait until helm has recorded the release as pending. Closing earlier could
  // end the connection before the install had begun, and the test would prove nothing.
  ASSERT_TRUE(poll({"list", "-n", "trivy-system", "--pending", "-o", "json"}).is_array());
  ::close(fd);

  // The pods may become ready only after the client has gone, so the install cannot have finished
  // while someone was still connected.
  ASSERT_TRUE(service_->fake()->Set("podController", "on").ok());
  auto deployed = poll({"list", "-n", "trivy-system", "--deployed", "-o", "json"});
  ASSERT_TRUE(deployed.is_array());
  EXPECT_EQ(deployed.at(0).at("status"), "deployed");
}

TEST_F(TrivyRoutes, ASecondInstallWhileOneRunsIsToldSo) {
  // The operator's pods stay pending, so the first install waits in helm.
  ASSERT_TRUE(service_->fake()->Set("podController", "off").ok());
  // Written by the thread below and read here only after join(), so it needs no lock.
  zx::testing::HttpReply first;
  std::thread installing([&] { first = Call("POST", std::string(kApi) + "/install"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool pending = false;
  // Waits until the first install is visibly under way in helm. Without this the second request
  // might arrive first and be the one that is accepted.
  while (!pending && std::chrono::steady_clock::now() < until) {
    auto list = Helm({"list", "-n", "trivy-system", "--pending", "-o", "json"});
    pending = list.is_array() && list.as_array().size() == 1;
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(pending);
  auto second = Call("POST", std::string(kApi) + "/install");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"error":"an install of the Trivy operator is already running on cluster fake"})");

  // Lets the waiting helm finish. The join below would otherwise block until the first install
  // gave up by itself.
  ASSERT_TRUE(service_->fake()->Set("podController", "on").ok());
  installing.join();
  EXPECT_EQ(first.status, 200) << first.body;
  // Once it ended, another install (an upgrade) is taken again.
  EXPECT_EQ(Call("POST", std::string(kApi) + "/install").status, 200);
}

// Two removals at once: each answers as a removal, the second one waiting for the first and
// then finding nothing left to remove.
TEST_F(TrivyRoutes, TwoConcurrentUninstallsBothSucceed) {
  const std::string api = kApi;
  ASSERT_EQ(Call("POST", api + "/install").status, 200);
  // Sized before the threads start, because each thread keeps a reference to its own element and a
  // growing vector would move them. As no two threads share an element, no lock is needed.
  std::vector<zx::testing::HttpReply> replies(2);
  std::vector<std::thread> removals;
  for (auto& r : replies)
    removals.emplace_back([&r, this, api] { r = Call("POST", api + "/uninstall"); });
  for (auto& t : removals) t.join();
  // The two replies are compared with the same text, so it does not matter which removal ran
  // first.
  for (const auto& r : replies)
    EXPECT_EQ(r.body, R"({"cluster":"fake","message":"Trivy operator uninstalled successfully"})")
        << r.status;
  EXPECT_EQ(Helm({"list", "-n", "trivy-system", "-o", "json"}).as_array().size(), 0u);
}

TEST_F(TrivyRoutes, LabelledDeploymentInAnyNamespaceCountsAsInstalled) {
  // No helm release exists here, and neither the name "scanner" nor the namespace "security" hints
  // at the operator. The label app.kubernetes.io/name is the one link, so "installed":true must
  // come from it.
  ASSERT_TRUE(service_->fake()
                  ->Seed(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: scanner
  namespace: security
  labels: {app.kubernetes.io/name: trivy-operator}
spec:
  selector: {matchLabels: {app: scanner}}
  template:
    metadata: {labels: {app: scanner}}
    spec: {containers: [{name: c, image: scanner:1}]}
)")
                  .ok());
  service_->Walk(
      {{"GET", std::string(kApi) + "/status", "", 200, R"({"cluster":"fake","installed":true})"}});
}

TEST_F(TrivyRoutes, EveryRouteAnswersItsTexts) {
  const std::string api = kApi;
  // An unknown cluster is refused before any cluster call.
  ASSERT_TRUE(service_->fake()->ClearRequests().ok());
  const std::string nope = "/api/v1/cluster/nope/trivy";
  const std::string missing = R"({"error":"Context not found"})";
  service_->Walk({
      {"POST", nope + "/install", "", 404, missing},
      {"POST", nope + "/uninstall", "", 404, missing},
      {"GET", nope + "/status", "", 404, missing},
      {"GET", nope + "/vulnerabilities", "", 404, missing},
      {"GET", nope + "/compliance", "", 404, missing},
      {"GET", nope + "/compliance/cis", "", 404, missing},
      {"GET", nope + "/config-audit", "", 404, missing},
  });
  EXPECT_EQ(service_->fake()->Requests()->size(), 0u);

  // Without the operator's kinds: the vulnerability list fails, the others are empty.
  auto vulns = Call("GET", api + "/vulnerabilities");
  EXPECT_EQ(vulns.status, 500);
  // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means "starts with". The prefix
  // is the service's own wording; what follows it is left open and printed on failure.
  EXPECT_EQ(vulns.body.rfind(R"({"error":"failed to get vulnerability reports: )"
                             R"(failed to list vulnerability reports: )",
                             0),
            0u)
      << vulns.body;
  service_->Walk({
      {"GET", api + "/compliance", "", 200, R"({"cluster":"fake","reports":[]})"},
      {"GET", api + "/config-audit?namespace=shop", "", 200,
       R"({"cluster":"fake","namespace":"shop","reports":[]})"},
  });
  auto details = Call("GET", api + "/compliance/cis");
  EXPECT_EQ(details.status, 500);
  EXPECT_EQ(details.body.rfind(R"({"error":"failed to get compliance details: )"
                               R"(failed to get compliance report cis: )",
                               0),
            0u)
      << details.body;
  // A namespace given empty stays empty, and helm refuses it.
  auto empty_ns = Call("POST", api + "/install?namespace=");
  EXPECT_EQ(empty_ns.status, 500);
  EXPECT_EQ(empty_ns.body.rfind(R"({"error":"failed to install Trivy operator: )", 0), 0u)
      << empty_ns.body;

  // With the kinds and a few reports.
  ASSERT_TRUE(service_->fake()->Seed(SecurityCrds()).ok());
  // The reports need the definitions seeded just above. They cover the odd cases too: a severity
  // outside the known names, an empty report without an owner, and an audit with no critical
  // findings but two high ones.
  ASSERT_TRUE(service_->fake()
                  ->Seed(R"(apiVersion: aquasecurity.github.io/v1alpha1
kind: VulnerabilityReport
metadata:
  name: replicaset-web-6d4
  namespace: shop
  creationTimestamp: "2024-05-01T10:00:00Z"
  ownerReferences: [{apiVersion: apps/v1, kind: ReplicaSet, name: web-6d4, uid: u1}]
report:
  vulnerabilities: [{severity: CRITICAL}, {severity: HIGH}, {severity: weird}]
---
apiVersion: aquasecurity.github.io/v1alpha1
kind: VulnerabilityReport
metadata: {name: pod-db, namespace: data}
report: {}
---
apiVersion: aquasecurity.github.io/v1alpha1
kind: ConfigAuditReport
metadata:
  name: deployment-web
  namespace: shop
  ownerReferences: [{apiVersion: apps/v1, kind: Deployment, name: web, uid: u2}]
report: {summary: {criticalCount: 0, highCount: 2, lowCount: 5}}
---
apiVersion: aquasecurity.github.io/v1alpha1
kind: ClusterComplianceReport
metadata: {name: cis}
status:
  summary: {failCount: 3, passCount: 40}
  summaryReport: {id: cis, controlCheck: [{id: "1.1", name: Perms, severity: HIGH, totalFail: 2}]}
)")
                  .ok());
  auto all = Parse(Call("GET", api + "/vulnerabilities").body);
  ASSERT_TRUE(all.is_object()) << all;
  // Without a namespace in the query the reply carries an empty one and lists both reports, from
  // "shop" and "data". With namespace=shop one remains.
  EXPECT_EQ(all.at("namespace"), "");
  ASSERT_EQ(all.at("reports").as_array().size(), 2u);
  auto shop = Parse(Call("GET", api + "/vulnerabilities?namespace=shop").body);
  ASSERT_EQ(shop.at("reports").as_array().size(), 1u);
  const auto& web = shop.at("reports").at(0);
  // The seeded severities CRITICAL, HIGH and "weird" count as critical 1, high 1 and unknown 1. An
  // unrecognised severity is thus counted, not dropped, and the levels without findings appear as
  // 0.
  EXPECT_EQ(web.at("summary"), Parse(R"({"critical":1,"high":1,"medium":0,"low":0,"unknown":1})"));
  EXPECT_EQ(web.at("owner").at("kind"), "ReplicaSet");
  // The seeded audit has criticalCount 0, highCount 2 and lowCount 5 and still reads "Failed", so
  // a critical finding is not required for that status. The kind comes from the owner reference,
  // not from the report's own kind.
  service_->Walk({
      {"GET", api + "/config-audit", "", 200,
       R"({"cluster":"fake","namespace":"","reports":[{"name":"deployment-web","namespace":"shop",)"
       R"("kind":"Deployment","status":"Failed"}]})"},
  });
  auto compliance = Parse(Call("GET", api + "/compliance").body);
  EXPECT_EQ(compliance.at("reports").at(0).at("summary"),
            Parse(R"({"failCount":3,"passCount":40})"));
  auto cis = Parse(Call("GET", api + "/compliance/cis").body);
  // The resource's field is controlCheck, while the route answers with controlChecks. The id "1.1"
  // has to stay a string.
  EXPECT_EQ(cis.at("report").at("controlChecks"),
            Parse(R"([{"id":"1.1","name":"Perms","severity":"HIGH","totalFail":2}])"));
}

// A cluster that could not be looked at is not a cluster without the operator: the status says
// it could not check. Once the cluster answers again, also after a restart, it is read.
TEST_F(TrivyRoutes, AClusterThatCannotBeReadIsNotReportedWithoutTheOperator) {
  const std::string status = std::string(kApi) + "/status";
  // Makes the fake cluster refuse connections while the service itself keeps running, so the
  // request still gets an HTTP answer.
  ASSERT_TRUE(service_->fake()->Control("POST", "/__fake/connections", R"({"refuse":true})").ok());
  auto refused = Call("GET", status);
  EXPECT_EQ(refused.status, 500) << refused.body;
  // Copied into a string, because the parsed value is a temporary that is gone after this line.
  const std::string text(Parse(refused.body).at("error").as_string());
  EXPECT_EQ(text.rfind("failed to check Trivy operator status: ", 0), 0u) << text;
  EXPECT_NE(text.find("connection refused"), std::string::npos) << text;

  ASSERT_TRUE(service_->fake()->Control("POST", "/__fake/connections", R"({"refuse":false})").ok());
  service_->Restart();
  service_->Walk({{"GET", status, "", 200, R"({"cluster":"fake","installed":false})"}});
}

}  // namespace
