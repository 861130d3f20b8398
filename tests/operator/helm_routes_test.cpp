// The Helm routes against the fake API server, judged by real helm: repositories both ways,
// release reads of helm's own releases, the four actions through their status records, helm's
// list rules, the add-on client and the chart hub relay.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/helm/addon.h"
#include "pkg/helm/helm.h"
#include "zx/base/atomic_file.h"
#include "zx/base/subprocess.h"
#include "zx/helm/release.h"
#include "zx/helm/settings.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/yaml.h"
#include "zx/testing/fake_charts.h"
#include "zx/testing/service_fixture.h"
#include "zx/testing/stderr_capture.h"
#include "zx/testing/test_ca.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using zx::testing::FakeCharts;
using zx::testing::ServiceFixture;

constexpr const char* kApi = "/api/v1/cluster/fake/helm";

std::string B64(const std::string& text) { return zx::kube::Base64Encode(text); }

json::value Parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value(nullptr) : v;
}

class HelmRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = zx::testing::TrustedCharts::Start("zx-helm-pki-");
    ASSERT_TRUE(suite.ok()) << suite.error().what();
    suite_ = suite->release();
    pki_ = &suite_->pki();
    charts_ = &suite_->charts();
  }
  static void TearDownTestSuite() { delete suite_; }

  void SetUp() override {
    zx::testing::FakeApiServerOptions fake;
    fake.controller_delay = std::chrono::milliseconds(5);
    service_ = std::make_unique<ServiceFixture>(zx::testing::ServiceFixtureOptions{
        .env = {{"ZEPHRANOX_HELM_PATH", zx::testing::HelmBinary()},
                {"ZEPHRANOX_CHART_HUB_URL", charts_->url()}},
        .fake = fake});
    service_->Start();
  }
  void TearDown() override { service_.reset(); }

  // The user's helm, on the same home and kubeconfig as the service.
  zx::Subprocess::Outcome UserHelm(std::vector<std::string> args) {
    std::vector<std::string> argv{zx::testing::HelmBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string home = service_->home().string();
    auto out =
        zx::Subprocess(argv)
            .ReplaceEnvironment({"HOME=" + home, "PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + pki_->ca,
                                 "KUBECONFIG=" + home + "/.kube/config"})
            .Timeout(std::chrono::seconds(120))
            .Run();
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : zx::Subprocess::Outcome{};
  }
  json::value UserHelmJson(std::vector<std::string> args) {
    auto out = UserHelm(std::move(args));
    EXPECT_EQ(out.status.code, 0) << out.err;
    return Parse(out.out);
  }

  zx::testing::HttpReply Call(const std::string& method, const std::string& path,
                              const std::string& body = {}) {
    return service_->Call(
        method, path, body,
        body.empty() ? std::map<std::string, std::string>{}
                     : std::map<std::string, std::string>{{"Content-Type", "application/json"}});
  }

  // Polls the status route until the action leaves "processing".
  json::object WaitFor(const std::string& name, const std::string& action, const std::string& ns) {
    const std::string path = std::string(kApi) + "/release/status?name=" + name +
                             "&action=" + action + (ns.empty() ? "" : "&namespace=" + ns);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    json::object last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = Call("GET", path);
      EXPECT_EQ(r.status, 202) << r.body;
      last = Parse(r.body).as_object();
      if (last["status"] != "processing") return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "still processing: " << name;
    return last;
  }

  // The user's repositories file, where helm keeps it under the temporary home.
  std::string RepositoriesFile() const {
    const std::string home = service_->home().string();
    return zx::helm::SettingsFromEnv(
               [&](std::string_view n) -> std::optional<std::string> {
                 if (n == "HOME") return home;
                 return std::nullopt;
               },
               home, zx::helm::Platform::kLinux)
        .RepositoryConfig;
  }

  void AddFakeRepo() {
    auto r = Call("POST", std::string(kApi) + "/repositories",
                  R"({"name":"fake","url":")" + charts_->repo_url() + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string InstallBody(const std::string& name, const std::string& ns, const std::string& chart,
                          const std::string& values = "", const std::string& version = "0.1.0") {
    return json::serialize(json::object{{"name", name},
                                        {"namespace", ns},
                                        {"description", "test"},
                                        {"chart", chart},
                                        {"version", version},
                                        {"values", values},
                                        {"createNamespace", true}});
  }

  std::unique_ptr<ServiceFixture> service_;
  static zx::testing::TrustedCharts* suite_;
  static const zx::testing::TestPki* pki_;
  static FakeCharts* charts_;
};

zx::testing::TrustedCharts* HelmRoutes::suite_ = nullptr;
const zx::testing::TestPki* HelmRoutes::pki_ = nullptr;
FakeCharts* HelmRoutes::charts_ = nullptr;

TEST_F(HelmRoutes, RefuseBadInputWithExactReplies) {
  const std::string api = kApi;
  service_->Walk({
      {"GET", "/api/v1/cluster/nope/helm/repositories", "", 500,
       R"({"error":"failed to get kubeconfig context: key not found"})"},
      {"GET", "/api/v1/cluster/nope/helm/release/status?name=web&action=install", "", 500,
       R"({"error":"failed to get kubeconfig context: key not found"})"},
      {"GET", api + "/release/status?action=install", "", 400,
       R"({"error":"release name is required"})"},
      {"GET", api + "/release/status?name=web", "", 400, R"({"error":"action is required"})"},
      {"GET", api + "/release/status?name=web&action=Install", "", 400,
       R"({"error":"invalid action"})"},
      {"GET", api + "/release/status?name=web&action=install", "", 500,
       R"({"error":"key not found"})"},
      {"GET", api + "/release?namespace=default", "", 400,
       R"({"error":"release name is required"})"},
      {"GET", api + "/release?name=web", "", 400, R"({"error":"namespace is required"})"},
      {"GET", api + "/release?name=web&namespace=default", "", 404,
       R"({"error":"release not found"})"},
      {"GET", api + "/release/history?name=web&namespace=default", "", 404,
       R"({"error":"release not found"})"},
      {"DELETE", api + "/release?name=web&namespace=default", "", 404,
       R"({"error":"release not found"})"},
      {"DELETE", api + "/release?name=web", "", 400, R"({"error":"namespace is required"})"},
      {"DELETE", api + "/repositories", "", 400, R"({"error":"repository name is required"})"},
      // The repository routes check their own input before the cluster.
      {"POST", "/api/v1/cluster/nope/helm/repositories", "{", 400,
       R"({"error":"invalid JSON: incomplete JSON"})"},
      {"POST", "/api/v1/cluster/nope/helm/repositories",
       R"({"name":"x","url":"https://charts.example/x"})", 500,
       R"({"error":"failed to get kubeconfig context: key not found"})"},
      {"PUT", "/api/v1/cluster/nope/helm/repositories", "{", 400,
       R"({"error":"invalid JSON: incomplete JSON"})"},
      {"DELETE", "/api/v1/cluster/nope/helm/repositories?name=x", "", 500,
       R"({"error":"failed to get kubeconfig context: key not found"})"},
      {"GET", "/api/v1/cluster/nope/helm/charts", "", 500,
       R"({"error":"failed to get kubeconfig context: key not found"})"},
      {"DELETE", api + "/repositories?name=missing", "", 200,
       R"({"message":"repository removed successfully"})"},
      {"GET", api + "/charts", "", 200, R"({"charts":null})"},
      {"POST", api + "/release/install", "{", 400, R"({"error":"invalid JSON: incomplete JSON"})"},
      {"POST", api + "/release/install",
       R"({"name":"web","namespace":"default","description":"d","chart":"fake/demo"})", 400,
       R"({"error":"Key: 'InstallRequest.CommonInstallUpdateRequest.Version' Error:Field validation for 'Version' failed on the 'required' tag"})"},
      {"POST", api + "/release/install",
       R"({"name":"web","namespace":"default","chart":"fake/demo","version":"1"})", 400,
       R"({"error":"Key: 'InstallRequest.CommonInstallUpdateRequest.Description' Error:Field validation for 'Description' failed on the 'required' tag"})"},
      {"POST", api + "/release/install",
       R"({"name":"web","namespace":"default","description":"d","chart":"oci://r.example/c","version":"1"})",
       400, R"({"error":"unable to lookup chart \"oci://r.example/c\", missing registry client"})"},
      {"POST", api + "/release/rollback", R"({"name":"web","namespace":"default","revision":0})",
       400,
       R"({"error":"Key: 'RollbackReleaseRequest.Revision' Error:Field validation for 'Revision' failed on the 'required' tag"})"},
      {"GET", "/api/v1/proxy/helm-values?package=pkg-demo", "", 400,
       R"({"error":"package ID and version are required"})"},
      {"GET", "/api/v1/proxy/helm-versions?repo=fake&chart=", "", 400,
       R"({"error":"repository name and chart name are required"})"},
  });
  // Values that no flag, path or other scheme can come from.
  for (const std::string chart :
       {"./demo", "/tmp/demo", "file:///tmp/demo.tgz", "http://x/demo.tgz", "--set=x"}) {
    auto r = Call("POST", api + "/release/install", InstallBody("web", "default", chart));
    EXPECT_EQ(r.status, 400) << chart << " " << r.body;
  }
  for (const auto& [name, ns, version] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"--dry-run", "default", "1"},
           {"Web", "default", "1"},
           {"web", "-n", "1"},
           {"web", "default", "--devel"}}) {
    auto r =
        Call("POST", api + "/release/install", InstallBody(name, ns, "fake/demo", "", version));
    EXPECT_EQ(r.status, 400) << name << " " << ns << " " << version << " " << r.body;
  }
  // A body member of the wrong type answers with the binder's text.
  auto wrong = Call("POST", api + "/release/install", R"({"name":5})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("name"), std::string::npos) << wrong.body;
}

TEST_F(HelmRoutes, RepositoriesAreSharedWithHelmBothWays) {
  const std::string api = kApi;
  const auto settings = zx::helm::SettingsFromEnv(
      [&](std::string_view n) -> std::optional<std::string> {
        if (n == "HOME") return service_->home().string();
        return std::nullopt;
      },
      service_->home().string(), zx::helm::Platform::kLinux);
  // Listing creates the file, 0600.
  service_->Walk({{"GET", api + "/repositories", "", 200, R"({"repositories":[]})"}});
  struct stat st {};
  ASSERT_EQ(::stat(settings.RepositoryConfig.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AddFakeRepo();
  EXPECT_TRUE(fs::exists(settings.RepositoryCache + "/fake-index.yaml"));
  EXPECT_EQ(*zx::ReadFile(settings.RepositoryCache + "/fake-charts.txt"),
            "demo\nkube-prometheus-stack\nlibrary\nopencost\ntrivy-operator\nwithcrd\n");
  auto listed = UserHelmJson({"repo", "list", "-o", "json"});
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.at(0).at("name"), "fake");
  auto found = UserHelmJson({"search", "repo", "fake/", "-l", "-o", "json"});
  EXPECT_EQ(found.as_array().size(), 7u) << json::serialize(found);

  // The user's own addition shows in the listing, after ours.
  auto added = UserHelm({"repo", "add", "mine", charts_->repo_url()});
  ASSERT_EQ(added.status.code, 0) << added.err;
  service_->Walk({{"GET", api + "/repositories", "", 200,
                   R"({"repositories":[{"name":"fake","url":")" + charts_->repo_url() +
                       R"("},{"name":"mine","url":")" + charts_->repo_url() + R"("}]})"}});
  auto charts = Parse(Call("GET", api + "/charts?filter=DEMO").body).at("charts").as_array();
  EXPECT_EQ(charts.size(), 4u);  // demo 0.1.0 and 0.2.0 in both repositories
  EXPECT_EQ(charts.at(0).at("repository"), "fake");
  EXPECT_EQ(charts.at(0).at("name"), "fake/demo");

  // A repository that cannot be reached fails and leaves the file byte-identical.
  const std::string before = *zx::ReadFile(settings.RepositoryConfig);
  auto bad =
      Call("POST", api + "/repositories", R"({"name":"gone","url":"https://127.0.0.1:1/charts"})");
  EXPECT_EQ(bad.status, 500) << bad.body;
  ASSERT_TRUE(charts_->Fault(R"({"path":"^/charts/index.yaml","status":500,"times":1})").ok());
  EXPECT_EQ(Call("POST", api + "/repositories",
                 R"({"name":"fake","url":")" + charts_->repo_url() + R"("})")
                .status,
            500);
  EXPECT_EQ(*zx::ReadFile(settings.RepositoryConfig), before);

  // A repository without an index is skipped.
  service_->Walk(
      {{"PUT", api + "/repositories", R"({"name":"noindex","url":"https://127.0.0.1:1/x"})", 200,
        R"({"message":"repository updated successfully"})"}});
  EXPECT_EQ(Parse(Call("GET", api + "/charts?filter=withcrd").body).at("charts").as_array().size(),
            2u);

  service_->Walk({{"DELETE", api + "/repositories?name=mine", "", 200,
                   R"({"message":"repository removed successfully"})"}});
  auto after = UserHelmJson({"repo", "list", "-o", "json"});
  EXPECT_EQ(after.as_array().size(), 2u) << json::serialize(after);
}

// A repository added for an install (the hub's) never replaces the user's own entry of the same
// name: it joins under a free name, which the install then names.
TEST_F(HelmRoutes, AnAddNeverReplacesTheUsersRepositoryOfTheSameName) {
  const std::string api = kApi;
  const std::string repositories = RepositoriesFile();
  // The user's "fake" points at the same charts by another address, with credentials.
  const std::string mine = "https://localhost:" + std::to_string(charts_->port()) + "/charts";
  auto added = UserHelm({"repo", "add", "fake", mine, "--username", "me", "--password", "s3cret"});
  ASSERT_EQ(added.status.code, 0) << added.err;
  const std::string users = *zx::ReadFile(repositories);

  struct Case {
    const char* name;
    std::string url;
    const char* used;
  };
  const std::vector<Case> cases = {
      {"another address joins under a free name", charts_->repo_url(), "fake-2"},
      {"the same again reuses that entry", charts_->repo_url() + "/", "fake-2"},
      {"the user's own address reuses the user's entry", mine, "fake"},
  };
  std::string after_first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", api + "/repositories",
                  json::serialize(json::object{{"name", "fake"}, {"url", c.url}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Parse(r.body),
              Parse(std::string(R"({"message":"repository added successfully","name":")") + c.used +
                    "\"}"));
    if (after_first.empty())
      after_first = *zx::ReadFile(repositories);
    else
      EXPECT_EQ(*zx::ReadFile(repositories), after_first) << "a reuse writes nothing";
  }
  // helm reads both, and the user's entry kept its address and credentials.
  auto listed = UserHelmJson({"repo", "list", "-o", "json"});
  EXPECT_EQ(
      json::serialize(listed),
      json::serialize(json::array{json::object{{"name", "fake"}, {"url", mine}},
                                  json::object{{"name", "fake-2"}, {"url", charts_->repo_url()}}}));
  auto entry = [](const std::string& text, size_t i) {
    auto doc = zx::kube::ParseYaml(text);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? doc->at("repositories").at(i) : json::value();
  };
  EXPECT_EQ(entry(*zx::ReadFile(repositories), 0), entry(users, 0));
  EXPECT_EQ(entry(users, 0).at("password"), "s3cret");

  // A PUT that names only the address changes only the address: the credentials and every other
  // member the body leaves out stay, and helm reads the new address.
  const std::string moved = "https://127.0.0.1:" + std::to_string(charts_->port()) + "/charts";
  service_->Walk({{"PUT", api + "/repositories",
                   json::serialize(json::object{{"name", "fake"}, {"url", moved}}), 200,
                   R"({"message":"repository updated successfully"})"}});
  json::value updated = entry(*zx::ReadFile(repositories), 0);
  json::value want = entry(users, 0);
  want.as_object()["url"] = moved;
  EXPECT_EQ(updated, want);
  EXPECT_EQ(json::serialize(UserHelmJson({"repo", "list", "-o", "json"}).at(0)),
            json::serialize(json::object{{"name", "fake"}, {"url", moved}}));
  service_->Walk({{"PUT", api + "/repositories",
                   json::serialize(json::object{{"name", "fake"}, {"url", mine}}), 200,
                   R"({"message":"repository updated successfully"})"}});

  // The install of the hub's chart names the repository by the name in use.
  auto r = Call("POST", api + "/release/install", InstallBody("hub", "default", "fake-2/demo"));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(WaitFor("hub", "install", "default")["status"], "success");
}

// helm reads its repositories file with YAML 1.1 rules, where "0b101" is 5, "1_000" is 1000 and
// "on" is true unless quoted. After the service writes the file, helm still reads the user's
// names and credentials as they were given, and its own next write keeps them.
TEST_F(HelmRoutes, RepositoryNamesAndCredentialsStayTextForHelm) {
  const std::string api = kApi;
  const std::string repositories = RepositoriesFile();
  const std::vector<std::string> names = {
      "2024_01", "0b11", "on", "1:20", "2024-01-01T00:00:00Z", "+_1", "+_0x1F", "+._5"};
  auto added = UserHelm(
      {"repo", "add", "priv", charts_->repo_url(), "--username", "0b101", "--password", "+_1"});
  ASSERT_EQ(added.status.code, 0) << added.err;
  for (const auto& name : names) {
    auto r = UserHelm({"repo", "add", name, charts_->repo_url() + "/"});
    ASSERT_EQ(r.status.code, 0) << name << ": " << r.err;
  }
  AddFakeRepo();
  const std::string ours = *zx::ReadFile(repositories);
  EXPECT_NE(ours.find("generated: \""), std::string::npos) << ours;

  json::array want;
  std::vector<std::string> all{"priv"};
  all.insert(all.end(), names.begin(), names.end());
  all.push_back("fake");
  for (const auto& name : all)
    want.push_back(
        json::object{{"name", name},
                     {"url", name == "priv" || name == "fake" ? charts_->repo_url()
                                                              : charts_->repo_url() + "/"}});
  EXPECT_EQ(json::serialize(UserHelmJson({"repo", "list", "-o", "json"})), json::serialize(want));
  auto found = UserHelmJson({"search", "repo", "2024_01/demo", "-o", "json"});
  ASSERT_TRUE(found.is_array());
  EXPECT_EQ(found.as_array().size(), 1u) << json::serialize(found);

  // helm's own next write stores what it read.
  auto more = UserHelm({"repo", "add", "more", charts_->repo_url() + "/"});
  ASSERT_EQ(more.status.code, 0) << more.err;
  auto doc = zx::kube::ParseYaml(*zx::ReadFile(repositories));
  ASSERT_TRUE(doc.ok());
  const auto& entries = doc->at("repositories").as_array();
  ASSERT_EQ(entries.size(), names.size() + 3);
  EXPECT_EQ(entries.at(0).at("username"), "0b101");
  EXPECT_EQ(entries.at(0).at("password"), "+_1");
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(entries.at(i + 1).at("name"), json::value(names[i]));
}

// Repository names and addresses are checked alike by add and update; a refused address
// never shows its password, in the reply or the log.
TEST_F(HelmRoutes, RepositoryInputIsCheckedByAddAndUpdate) {
  const std::string api = kApi;
  AddFakeRepo();
  const std::string repositories = RepositoriesFile();
  const std::string before = *zx::ReadFile(repositories);
  const std::string good = charts_->repo_url();
  zx::testing::StderrCapture log;
  struct Case {
    std::string name, url, error;
  };
  const std::vector<Case> cases = {
      {"-x", good, R"(invalid repository name \"-x\")"},
      {"--help", good, R"(invalid repository name \"--help\")"},
      {"..", good, R"(invalid repository name \"..\")"},
      {"ok", "file:///etc/passwd",
       R"(invalid repository URL \"file:///etc/passwd\": only http and https are allowed)"},
      {"ok", "../../etc", R"(invalid repository URL \"../../etc\": not an absolute URL)"},
      {"ok", "https://user:s3cret@127.0.0.1:1/charts",
       R"(invalid repository URL \"https://user:***@127.0.0.1:1/charts\": give credentials apart, not in the URL)"},
  };
  for (const auto& c : cases) {
    const std::string body = json::serialize(json::object{{"name", c.name}, {"url", c.url}});
    for (const char* method : {"POST", "PUT"}) {
      SCOPED_TRACE(std::string(method) + " " + body);
      auto r = Call(method, api + "/repositories", body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}");
    }
  }
  // Names helm refuses or reads back as others, and names beyond the limit of their cache files.
  const std::string rule =
      "control characters (U+0000 to U+001F, U+007F to U+009F), U+2028, U+2029, U+FFFE and "
      "U+FFFF are not allowed";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a\u0080b", "invalid repository name \"a\u0080b\": " + rule},
      {"a\u0085b", "invalid repository name \"a\u0085b\": " + rule},
      {"a\x7f", "invalid repository name \"a\x7f\": " + rule},
      {"\x01", "invalid repository name \"\x01\": " + rule},
      {"a\u2028b", "invalid repository name \"a\u2028b\": " + rule},
      {"a\u2029b", "invalid repository name \"a\u2029b\": " + rule},
      {"\uffff", "invalid repository name \"\uffff\": " + rule},
      {std::string(51, 'r'),
       "invalid repository name: repository name is longer than 50 characters"},
      {"\u00e9" + std::string(50, 'r'),
       "invalid repository name: repository name is longer than 50 characters"},
  };
  for (const auto& [name, error] : names) {
    const std::string body = json::serialize(json::object{{"name", name}, {"url", good}});
    for (const char* method : {"POST", "PUT"}) {
      SCOPED_TRACE(std::string(method) + " " + body);
      auto r = Call(method, api + "/repositories", body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(Parse(r.body), json::value(json::object{{"error", error}}));
    }
  }
  // The longest name, of four-byte characters, is added and read by helm.
  std::string longest;
  for (int i = 0; i < 50; ++i) longest += "\U0001F600";
  ASSERT_EQ(Call("POST", api + "/repositories",
                 json::serialize(json::object{{"name", longest}, {"url", good}}))
                .status,
            200);
  auto listed = UserHelmJson({"repo", "list", "-o", "json"});
  EXPECT_EQ(listed.at(1).at("name"), json::value(longest)) << json::serialize(listed);
  ASSERT_EQ(Call(
                "DELETE", api + "/repositories?name=" +
                              [&] {
                                std::string q;
                                for (unsigned char c : longest) {
                                  char buf[4];
                                  std::snprintf(buf, sizeof buf, "%%%02X", c);
                                  q += buf;
                                }
                                return q;
                              }())
                .status,
            200);
  EXPECT_EQ(*zx::ReadFile(repositories), before);
  EXPECT_FALSE(log.Has("s3cret")) << log.Text();
  EXPECT_TRUE(log.Has("user:***@")) << log.Text();
}

TEST_F(HelmRoutes, InstallUpgradeRollbackUninstallAreSeenByHelm) {
  const std::string api = kApi;
  AddFakeRepo();
  const std::string values = B64("replicas: 3\nmessage: from the service\n");
  auto r = Call("POST", api + "/release/install", InstallBody("web", "team", "fake/demo", values));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"message":"install request accepted"})");
  auto processing = Call("GET", api + "/release/status?name=web&action=install&namespace=team");
  EXPECT_EQ(processing.status, 202);
  auto done = WaitFor("web", "install", "team");
  EXPECT_EQ(done["status"], "success") << json::serialize(done);
  EXPECT_EQ(done["message"], "action completed successfully");

  auto list = UserHelmJson({"list", "-A", "-o", "json"});
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("name"), "web");
  EXPECT_EQ(list.at(0).at("namespace"), "team");
  auto got_values = UserHelmJson({"get", "values", "web", "-n", "team", "-o", "json"});
  EXPECT_EQ(got_values.at("replicas"), 3);
  auto deploy =
      Parse(*service_->fake()->GetObject("/apis/apps/v1/namespaces/team/deployments/web-web"));
  EXPECT_EQ(deploy.at("spec").at("replicas"), 3);
  auto cm = Parse(*service_->fake()->GetObject("/api/v1/namespaces/team/configmaps/web-cm"));
  EXPECT_EQ(cm.at("data").at("replicasKind"), "float64");

  // Upgrade to the next version, then roll back to the first revision.
  auto up = Call("POST", api + "/release/upgrade",
                 json::serialize(json::object{{"name", "web"},
                                              {"namespace", "team"},
                                              {"description", "second"},
                                              {"chart", "fake/demo"},
                                              {"version", "0.2.0"}}));
  ASSERT_EQ(up.status, 202) << up.body;
  EXPECT_EQ(WaitFor("web", "upgrade", "team")["status"], "success");
  auto back =
      Call("POST", api + "/release/rollback", R"({"name":"web","namespace":"team","revision":1})");
  ASSERT_EQ(back.status, 202) << back.body;
  EXPECT_EQ(WaitFor("web", "rollback", "team")["status"], "success");
  auto history = UserHelmJson({"history", "web", "-n", "team", "-o", "json"});
  ASSERT_EQ(history.as_array().size(), 3u);
  EXPECT_EQ(history.at(1).at("description"), "second");
  EXPECT_EQ(history.at(2).at("chart"), "demo-0.1.0");

  // The routes read the same revisions.
  auto routes_history = Parse(Call("GET", api + "/release/history?name=web&namespace=team").body);
  ASSERT_EQ(routes_history.at("releases").as_array().size(), 3u);
  EXPECT_EQ(routes_history.at("releases").at(2).at("version"), 3);
  auto latest = Parse(Call("GET", api + "/release?name=web&namespace=team").body);
  EXPECT_EQ(latest.at("info").at("status"), "deployed");
  EXPECT_TRUE(latest.as_object().contains("config"));
  EXPECT_TRUE(latest.as_object().contains("manifest"));
  EXPECT_FALSE(latest.as_object().contains("labels"));

  auto un = Call("DELETE", api + "/release?name=web&namespace=team");
  ASSERT_EQ(un.status, 202) << un.body;
  EXPECT_EQ(WaitFor("web", "uninstall", "team")["status"], "success");
  EXPECT_EQ(UserHelmJson({"list", "-A", "-o", "json"}).as_array().size(), 0u);
}

TEST_F(HelmRoutes, ReleasesHelmInstalledShowInTheRoutes) {
  const std::string api = kApi;
  const std::string chart = (zx::testing::FakeChartsDir() / "charts/demo").string();
  ASSERT_EQ(
      UserHelm({"install", "a1", chart, "-n", "default", "--wait", "--timeout", "60s"}).status.code,
      0);
  ASSERT_EQ(UserHelm({"install", "b1", chart, "-n", "other", "--create-namespace"}).status.code, 0);
  ASSERT_EQ(UserHelm({"upgrade", "b1", chart, "-n", "other", "--set", "message=x"}).status.code, 0);
  ASSERT_EQ(UserHelm({"install", "c1", chart, "-n", "other"}).status.code, 0);
  ASSERT_EQ(UserHelm({"uninstall", "c1", "-n", "other", "--keep-history"}).status.code, 0);

  // Releases in every other state, derived from the record of one real helm install.
  auto secret = Parse(
      *service_->fake()->GetObject("/api/v1/namespaces/default/secrets/sh.helm.release.v1.a1.v1"));
  auto base = zx::helm::ReleaseFromSecret(secret.as_object());
  ASSERT_TRUE(base.ok()) << base.error().what();
  std::string seed;
  int minute = 0;
  for (const std::string status : {"failed", "pending-install", "pending-upgrade",
                                   "pending-rollback", "uninstalling", "superseded"}) {
    json::object record = base->record;
    const std::string name = "s-" + status;
    record["name"] = name;
    record["namespace"] = "other";
    record["info"].as_object()["status"] = status;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:%02d:00Z", minute++);
    record["info"].as_object()["last_deployed"] = stamp;
    const std::string data = zx::kube::Base64Encode(*zx::helm::EncodeRelease(record));
    seed +=
        "apiVersion: v1\nkind: Secret\ntype: helm.sh/release.v1\nmetadata:\n  name: "
        "sh.helm.release.v1." +
        name + ".v1\n  namespace: other\n  labels: {owner: helm, name: " + name +
        ", status: " + status + ", version: \"1\"}\ndata:\n  release: " + data + "\n---\n";
  }
  ASSERT_TRUE(service_->fake()->Seed(seed).ok());

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> helm_flags;
  };
  const std::vector<Case> cases = {
      // helm v4 lists every state unless told; the route lists deployed and failed ones.
      {"every namespace", "?allNamespaces=true", {"-A", "--deployed", "--failed"}},
      {"all states", "?all=true", {"-A"}},
      {"all states by date", "?all=true&byDate=true", {"-A", "-d"}},
      {"one namespace", "?namespace=other&all=true", {"-n", "other"}},
      {"only the text true switches", "?all=TRUE", {"-A", "--deployed", "--failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("GET", api + "/releases" + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> ours, theirs;
    const json::value listed = Parse(reply.body);
    for (const auto& r : listed.at("releases").as_array()) {
      ours.push_back(std::string(r.at("name").as_string()) + "/" +
                     std::string(r.at("namespace").as_string()) + "/" +
                     std::to_string(r.at("version").to_number<int>()));
    }
    std::vector<std::string> flags{"list", "-o", "json"};
    flags.insert(flags.end(), c.helm_flags.begin(), c.helm_flags.end());
    const json::value helm_listed = UserHelmJson(flags);
    for (const auto& r : helm_listed.as_array()) {
      theirs.push_back(std::string(r.at("name").as_string()) + "/" +
                       std::string(r.at("namespace").as_string()) + "/" +
                       std::string(r.at("revision").as_string()));
    }
    EXPECT_EQ(ours, theirs);
  }
  auto history = Parse(Call("GET", api + "/release/history?name=b1&namespace=other").body);
  ASSERT_EQ(history.at("releases").as_array().size(), 2u);
  EXPECT_EQ(history.at("releases").at(0).at("info").at("status"), "superseded");
}

TEST_F(HelmRoutes, FailedActionsEndFailedWithTheirText) {
  const std::string api = kApi;
  AddFakeRepo();
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing chart", InstallBody("m1", "default", "fake/nothere"), "not found"},
      {"library chart", InstallBody("m2", "default", "fake/library", "", "1.0.0"),
       "chart is not installable: library"},
      {"values not base64", InstallBody("m3", "default", "fake/demo", "%%%"), "decoding values"},
      {"values not YAML", InstallBody("m4", "default", "fake/demo", B64("a: [")),
       "unmarshalling values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = Parse(c.body).at("name").as_string();
    ASSERT_EQ(Call("POST", api + "/release/install", c.body).status, 202);
    auto done = WaitFor(std::string(name), "install", "default");
    EXPECT_EQ(done["status"], "failed");
    EXPECT_NE(std::string(done["message"].as_string()).find(c.message), std::string::npos)
        << json::serialize(done);
  }
  // Bad values never reached the cluster.
  auto reqs = service_->fake()->Requests();
  ASSERT_TRUE(reqs.ok());
  for (const auto& q : *reqs) {
    EXPECT_EQ(q.path.find("sh.helm.release.v1.m3"), std::string::npos);
    EXPECT_EQ(q.path.find("sh.helm.release.v1.m4"), std::string::npos);
  }
}

TEST_F(HelmRoutes, StatusRecordsAreKeyedByNamespace) {
  const std::string api = kApi;
  AddFakeRepo();
  ASSERT_EQ(Call("POST", api + "/release/install", InstallBody("same", "one", "fake/demo")).status,
            202);
  EXPECT_EQ(WaitFor("same", "install", "one")["status"], "success");
  ASSERT_EQ(
      Call("POST", api + "/release/install", InstallBody("same", "two", "fake/nothere")).status,
      202);
  EXPECT_EQ(WaitFor("same", "install", "two")["status"], "failed");
  // An upgrade with "install" installs a release that is not there; without it, 404.
  const std::string upgrade = json::serialize(json::object{{"name", "fresh"},
                                                           {"namespace", "one"},
                                                           {"description", "d"},
                                                           {"chart", "fake/demo"},
                                                           {"version", "0.2.0"}});
  EXPECT_EQ(Call("POST", api + "/release/upgrade", upgrade).status, 404);
  auto with_install = Parse(upgrade).as_object();
  with_install["install"] = true;
  ASSERT_EQ(Call("POST", api + "/release/upgrade", json::serialize(with_install)).status, 202);
  EXPECT_EQ(WaitFor("fresh", "upgrade", "one")["status"], "success");
  // Each namespace keeps its own; without one, the newest answers.
  EXPECT_EQ(WaitFor("same", "install", "one")["status"], "success");
  EXPECT_EQ(WaitFor("same", "install", "")["status"], "failed");
}

// A second install of a release whose install still runs is refused at once: each status read
// then tells the outcome of the install that ran, and helm holds one release.
TEST_F(HelmRoutes, AnInstallOfAReleaseBeingInstalledAnswers409) {
  const std::string api = kApi;
  AddFakeRepo();
  // The first install's release record is stored slowly, so that it is still running.
  ASSERT_TRUE(service_->fake()
                  ->InjectFault({.method = "POST",
                                 .path = "^/api/v1/namespaces/default/secrets$",
                                 .delay_ms = 3000,
                                 .times = 1})
                  .ok());
  const std::string body = InstallBody("dup", "default", "fake/demo");
  ASSERT_EQ(Call("POST", api + "/release/install", body).status, 202);
  auto second = Call("POST", api + "/release/install", body);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"another install of release \"dup\" is in progress"})");
  // The same release in another namespace is another install.
  ASSERT_EQ(Call("POST", api + "/release/install", InstallBody("dup", "other", "fake/demo")).status,
            202);
  EXPECT_EQ(WaitFor("dup", "install", "default")["status"], "success");
  EXPECT_EQ(WaitFor("dup", "install", "other")["status"], "success");
  auto listed = UserHelmJson({"list", "-A", "-o", "json"});
  EXPECT_EQ(listed.as_array().size(), 2u) << json::serialize(listed);

  // Once it has ended, an install of the name runs again and tells its own outcome.
  ASSERT_EQ(Call("POST", api + "/release/install", body).status, 202);
  auto again = WaitFor("dup", "install", "default");
  EXPECT_EQ(again["status"], "failed");
  EXPECT_NE(json::serialize(again).find("cannot reuse a name that is still in use"),
            std::string::npos)
      << json::serialize(again);
}

// While an install of a release runs (its first record written, its Deployment being applied),
// every other action on that release is refused at once, naming the install; once it ended, the
// uninstall runs and helm holds no release.
TEST_F(HelmRoutes, AnyActionOnAReleaseInFlightAnswers409) {
  const std::string api = kApi;
  AddFakeRepo();
  ASSERT_TRUE(service_->fake()
                  ->InjectFault({.method = "PATCH",
                                 .path = "^/apis/apps/v1/namespaces/default/deployments/busy-web",
                                 .delay_ms = 5000,
                                 .times = 1})
                  .ok());
  ASSERT_EQ(
      Call("POST", api + "/release/install", InstallBody("busy", "default", "fake/demo")).status,
      202);
  // The install's pending record, which the other actions look for first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (UserHelm({"history", "busy", "-n", "default"}).status.code != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string busy = R"({"error":"another install of release \"busy\" is in progress"})";
  const std::string upgrade = json::serialize(json::object{{"name", "busy"},
                                                           {"namespace", "default"},
                                                           {"description", "d"},
                                                           {"chart", "fake/demo"},
                                                           {"version", "0.2.0"}});
  service_->Walk({
      {"DELETE", api + "/release?name=busy&namespace=default", "", 409, busy},
      {"POST", api + "/release/upgrade", upgrade, 409, busy},
      {"POST", api + "/release/rollback", R"({"name":"busy","namespace":"default","revision":1})",
       409, busy},
  });
  EXPECT_EQ(WaitFor("busy", "install", "default")["status"], "success");
  EXPECT_EQ(
      Call("GET", api + "/release/status?name=busy&action=uninstall&namespace=default").status,
      500);

  ASSERT_EQ(Call("DELETE", api + "/release?name=busy&namespace=default").status, 202);
  EXPECT_EQ(WaitFor("busy", "uninstall", "default")["status"], "success");
  EXPECT_EQ(UserHelmJson({"list", "-A", "-o", "json"}).as_array().size(), 0u);
}

// helm takes the description as one argument, which Linux bounds: a longer one is refused before
// helm runs, and the longest one that fits goes through.
TEST_F(HelmRoutes, DescriptionsBeyondTheArgumentLimitAreRefused) {
  const std::string api = kApi;
  AddFakeRepo();
  auto body = [&](const std::string& name, std::size_t size) {
    auto o = Parse(InstallBody(name, "default", "fake/demo")).as_object();
    o["description"] = std::string(size, 'd');
    return json::serialize(o);
  };
  const std::size_t limit = 131072 - sizeof("--description=");
  auto refused = Call("POST", api + "/release/install", body("long", limit + 1));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"description too long: " + std::to_string(limit + 1) +
                              " bytes, at most " + std::to_string(limit) + "\"}");
  auto upgrade = Parse(body("long", limit + 1)).as_object();
  upgrade["install"] = true;
  EXPECT_EQ(Call("POST", api + "/release/upgrade", json::serialize(upgrade)).status, 400);
  EXPECT_EQ(Call("GET", api + "/release/status?name=long&action=install&namespace=default").status,
            500);
  ASSERT_EQ(Call("POST", api + "/release/install", body("fits", limit)).status, 202);
  auto done = WaitFor("fits", "install", "default");
  EXPECT_EQ(done["status"], "success") << json::serialize(done);
  auto listed = UserHelmJson({"history", "fits", "-n", "default", "-o", "json"});
  EXPECT_EQ(listed.at(0).at("description").as_string().size(), limit);
}

TEST_F(HelmRoutes, HubRelay) {
  auto values = Call("GET", "/api/v1/proxy/helm-values?package=pkg-demo&version=0.2.0");
  EXPECT_EQ(values.status, 200);
  EXPECT_EQ(values.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(values.body, "# demo 0.2.0\nreplicas: 1\nmessage: hello\n");
  auto feed = Call("GET", "/api/v1/proxy/helm-versions?repo=fake&chart=demo");
  EXPECT_EQ(feed.status, 200);
  // Text, sandboxed and never sniffed: no browser renders the hub's answer as a page.
  EXPECT_EQ(feed.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(feed.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(feed.headers["x-content-type-options"], "nosniff");
  EXPECT_NE(feed.body.find("<title>0.2.0</title>"), std::string::npos);

  service_->Walk({{"GET", "/api/v1/proxy/helm-versions?repo=fake&chart=nope", "", 404,
                   R"({"error":"failed to fetch versions, status: 404"})"}});
  // A redirect from https to http is refused; a body over 10 MiB is not relayed.
  ASSERT_TRUE(
      charts_->Fault(R"({"path":"values$","redirect":"http://127.0.0.1:1/x","times":1})").ok());
  auto down = Call("GET", "/api/v1/proxy/helm-values?package=pkg-demo&version=1");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body.rfind(R"({"error":"failed to fetch values: )", 0), 0u) << down.body;
  ASSERT_TRUE(charts_->Fault(R"({"path":"values$","bytes":11534336,"times":1})").ok());
  auto big = Call("GET", "/api/v1/proxy/helm-values?package=pkg-demo&version=1");
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body.rfind(R"({"error":"failed to read values: )", 0), 0u) << big.body;
  ASSERT_TRUE(charts_->ClearFaults().ok());
}

TEST_F(HelmRoutes, AddonClientAppliesCrdsFirstAndUninstalls) {
  zephranox::helm::AddonClient addons(service_->paths(), {.program = zx::testing::HelmBinary()});
  ASSERT_TRUE(addons.AddRepositoryNow("fake", charts_->repo_url()).ok());
  // A second addition of the name downloads nothing.
  ASSERT_TRUE(charts_->Fault(R"({"path":"^/charts/index.yaml","status":500})").ok());
  EXPECT_TRUE(addons.AddRepositoryNow("fake", "https://127.0.0.1:1/elsewhere").ok());
  ASSERT_TRUE(charts_->ClearFaults().ok());
  struct stat st {};
  ASSERT_EQ(::stat(service_->paths().HelmAddonDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The user's repositories file is not touched.
  EXPECT_FALSE(fs::exists(service_->home() / ".config/helm/repositories.yaml"));

  auto context = service_->store()->GetContext("fake");
  ASSERT_TRUE(context.ok());
  auto s = addons.InstallOrUpgradeNow(**context, {.release = "widgets",
                                                  .ns = "addons",
                                                  .chart = "fake/withcrd",
                                                  .version = "2.0.0",
                                                  .values = "size: large\n"});
  ASSERT_TRUE(s.ok()) << s.error().what();
  auto crd = service_->fake()->GetObject(
      "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com");
  ASSERT_TRUE(crd.ok());
  // Applied by us, server-side, before helm wrote its first release record.
  auto reqs = service_->fake()->Requests().value();
  size_t applied = reqs.size(), recorded = reqs.size();
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].method == "PATCH" &&
        reqs[i].path.ends_with("/customresourcedefinitions/widgets.example.com") &&
        reqs[i].query.find("fieldManager=zephranox-addons") != std::string::npos &&
        applied == reqs.size())
      applied = i;
    if (reqs[i].method == "POST" && reqs[i].path.ends_with("/secrets") && recorded == reqs.size())
      recorded = i;
  }
  EXPECT_LT(applied, recorded);
  auto cm =
      Parse(*service_->fake()->GetObject("/api/v1/namespaces/addons/configmaps/widgets-settings"));
  EXPECT_EQ(cm.at("data").at("size"), "large");
  // Again: an upgrade.
  ASSERT_TRUE(addons
                  .InstallOrUpgradeNow(
                      **context, {.release = "widgets", .ns = "addons", .chart = "fake/withcrd"})
                  .ok());
  auto list = UserHelmJson({"list", "-n", "addons", "-o", "json"});
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("revision"), "2");

  ASSERT_TRUE(addons.UninstallNow(**context, "widgets", "addons", std::chrono::seconds(60)).ok());
  ASSERT_TRUE(addons.UninstallNow(**context, "widgets", "addons", std::chrono::seconds(60)).ok());
  EXPECT_EQ(UserHelmJson({"list", "-n", "addons", "-o", "json"}).as_array().size(), 0u);
}

}  // namespace

namespace {

TEST_F(HelmRoutes, FailedReleasesCanBeRolledBackAndUninstalled) {
  const std::string api = kApi;
  AddFakeRepo();
  ASSERT_EQ(
      Call("POST", api + "/release/install", InstallBody("web", "default", "fake/demo")).status,
      202);
  ASSERT_EQ(WaitFor("web", "install", "default")["status"], "success");

  // Pods that never become ready: an upgrade with a short time-out fails, and so does its
  // release revision.
  ASSERT_TRUE(service_->fake()->Set("controllers", "off").ok());
  zephranox::helm::Options opts;
  opts.settings = zx::helm::SettingsFromEnv([](std::string_view) { return std::nullopt; },
                                            service_->home().string(), zx::helm::Platform::kLinux);
  opts.runner.program = zx::testing::HelmBinary();
  opts.runner.work_dir = (service_->home() / "calls").string();
  opts.install_timeout = std::chrono::seconds(2);
  auto cache = std::make_shared<zephranox::cache::cacheImpl<std::any>>(zephranox::cache::Options{});
  zephranox::helm::Helm helm(opts, cache);
  const zephranox::helm::Target target{"fake", *service_->store()->GetContext("fake"), "default"};
  zephranox::helm::UpgradeReleaseRequest up;
  up.Name = "web";
  up.Namespace = "default";
  up.Description = "never ready";
  up.Chart = "fake/demo";
  up.Version = "0.2.0";
  up.Values = B64("replicas: 2\n");
  helm.UpgradeRelease(target, up);
  auto stat = helm.GetReleaseStatus({"fake", "default", "upgrade", "web"});
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->Status, "failed");
  ASSERT_TRUE(stat->Err.has_value());
  auto latest = Parse(Call("GET", api + "/release?name=web&namespace=default").body);
  EXPECT_EQ(latest.at("info").at("status"), "failed");
  ASSERT_TRUE(service_->fake()->Set("controllers", "on").ok());

  // The failed release is still rolled back and uninstalled through the routes.
  ASSERT_EQ(Call("POST", api + "/release/rollback",
                 R"({"name":"web","namespace":"default","revision":1})")
                .status,
            202);
  EXPECT_EQ(WaitFor("web", "rollback", "default")["status"], "success");
  ASSERT_EQ(Call("DELETE", api + "/release?name=web&namespace=default").status, 202);
  EXPECT_EQ(WaitFor("web", "uninstall", "default")["status"], "success");
}

TEST_F(HelmRoutes, StopEndsTheHelmCallsInFlight) {
  const std::string api = kApi;
  AddFakeRepo();
  ASSERT_TRUE(service_->fake()->Set("controllers", "off").ok());
  ASSERT_EQ(
      Call("POST", api + "/release/install", InstallBody("slow", "default", "fake/demo")).status,
      202);
  // Wait until helm has written its first record, then stop the service.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         !service_->fake()
              ->GetObject("/api/v1/namespaces/default/secrets/sh.helm.release.v1.slow.v1")
              .ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto before = std::chrono::steady_clock::now();
  service_->Stop();
  // The install would wait 600 s; the stop ends it within its 10 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

}  // namespace

namespace {

// A context whose credentials come only from a token file (the kind a cloud cluster's login
// tool writes): helm gets the context's whole record, so its actions are authenticated too.
class HelmRoutesTokenFile : public HelmRoutes {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions fake;
    fake.transport = zx::testing::FakeTransport::kHttps;
    fake.token = "s3cret-token";
    fake.controller_delay = std::chrono::milliseconds(5);
    service_ = std::make_unique<ServiceFixture>(zx::testing::ServiceFixtureOptions{
        .env = {{"ZEPHRANOX_HELM_PATH", zx::testing::HelmBinary()}}, .fake = fake});
    const fs::path token = service_->home() / "token";
    ASSERT_TRUE(zx::WriteFileAtomic(token.string(), "s3cret-token\n", {.mode = 0600}).ok());
    auto cfg = zx::kube::ParseKubeconfig(*service_->fake()->KubeconfigYaml(
        {.credentials = zx::testing::KubeconfigCredentials::kToken}));
    ASSERT_TRUE(cfg.ok());
    for (auto& [name, user] : cfg->users) {
      user.token.clear();
      user.token_file = token.string();
    }
    ASSERT_TRUE(
        zx::kube::WriteKubeconfigFile((service_->home() / ".kube/config").string(), *cfg).ok());
    service_->Start();
  }
};

TEST_F(HelmRoutesTokenFile, ActionsCarryTheContextsWholeCredentials) {
  const std::string api = kApi;
  AddFakeRepo();
  ASSERT_EQ(
      Call("POST", api + "/release/install", InstallBody("web", "default", "fake/demo")).status,
      202);
  auto done = WaitFor("web", "install", "default");
  EXPECT_EQ(done["status"], "success") << json::serialize(done);
  auto history = Parse(Call("GET", api + "/release/history?name=web&namespace=default").body);
  ASSERT_EQ(history.at("releases").as_array().size(), 1u);
}

// The add-on installer and the release routes take one lock per release: while an add-on install
// of a release runs, the release route refuses to change it, naming the install; while a route's
// action runs, an add-on removal of the release is refused; once each ended, the other runs.
TEST_F(HelmRoutes, AddOnsAndReleaseRoutesTakeOneLockPerRelease) {
  const std::string api = kApi;
  AddFakeRepo();
  zephranox::helm::AddonClient addons(service_->paths(), {.program = zx::testing::HelmBinary()});
  ASSERT_TRUE(addons.AddRepositoryNow("fake", charts_->repo_url()).ok());
  auto context = service_->store()->GetContext("fake");
  ASSERT_TRUE(context.ok());
  ASSERT_TRUE(service_->fake()
                  ->InjectFault({.method = "PATCH",
                                 .path = "^/apis/apps/v1/namespaces/default/deployments/mon-web",
                                 .delay_ms = 5000,
                                 .times = 1})
                  .ok());
  zx::Status installed = zx::Ok();
  std::thread install([&] {
    installed = addons.InstallOrUpgradeNow(
        **context, {.release = "mon", .ns = "default", .chart = "fake/demo"});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (UserHelm({"history", "mon", "-n", "default"}).status.code != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  service_->Walk({{"DELETE", api + "/release?name=mon&namespace=default", "", 409,
                   R"({"error":"another add-on install of release \"mon\" is in progress"})"}});
  install.join();
  ASSERT_TRUE(installed.ok()) << installed.error().what();
  EXPECT_EQ(UserHelmJson({"list", "-n", "default", "-o", "json"}).as_array().size(), 1u);

  ASSERT_TRUE(service_->fake()
                  ->InjectFault({.method = "PATCH",
                                 .path = "^/apis/apps/v1/namespaces/default/deployments/mon-web",
                                 .delay_ms = 5000,
                                 .times = 1})
                  .ok());
  const std::string upgrade = json::serialize(json::object{{"name", "mon"},
                                                           {"namespace", "default"},
                                                           {"description", "d"},
                                                           {"chart", "fake/demo"},
                                                           {"version", "0.2.0"}});
  ASSERT_EQ(Call("POST", api + "/release/upgrade", upgrade).status, 202);
  auto refused = addons.UninstallNow(**context, "mon", "default", std::chrono::seconds(60));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), zx::ErrorCode::kConflict);
  EXPECT_EQ(refused.error().what(), "another upgrade of release \"mon\" is in progress");
  EXPECT_EQ(WaitFor("mon", "upgrade", "default")["status"], "success");
  ASSERT_TRUE(addons.UninstallNow(**context, "mon", "default", std::chrono::seconds(60)).ok());
  EXPECT_EQ(UserHelmJson({"list", "-n", "default", "-o", "json"}).as_array().size(), 0u);
}

}  // namespace
