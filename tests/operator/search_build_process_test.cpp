// The service binary's search index across what cuts a build short: the process killed or
// stopped during a build, and a disk that fills during one. After each, the index says it is not
// complete, searches go to the cluster, and it is built again by itself.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "operator_process.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using zx::testing::FakeApiServer;
using zx::testing::FakeFault;

// Configmaps cm-<from> .. cm-<to - 1>, each with a label long enough to grow the index.
std::string ConfigMaps(int from, int to) {
  std::string yaml;
  for (int i = from; i < to; ++i)
    yaml += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-" + std::to_string(i) +
            ", namespace: default, labels: {app: bulk, note: " + std::string(40, 'x') + "}}\n";
  return yaml;
}

constexpr const char* kDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: rollout-x, namespace: default}
spec:
  selector: {matchLabels: {run: x}}
  template:
    metadata: {labels: {run: x}}
    spec: {containers: [{name: c, image: nginx}]}
)";

// The list the bulk build asks for (the live search and the watchers add a query to theirs).
FakeFault DeploymentsListOfTheBuild() {
  FakeFault f;
  f.method = "GET";
  f.path = "^/apis/apps/v1/deployments$";
  return f;
}

class SearchBuildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions options;
    options.controllers = false;
    options.seed_yaml = ConfigMaps(0, 200) + "---\n" + kDeployment;
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
    auto written = fake_->WriteKubeconfig(home_.path() / "kubeconfig");
    ASSERT_TRUE(written.ok());
    kubeconfig_ = *written;
  }

  void Start() {
    proc_ = std::make_unique<OperatorProcess>(
        home_.path(), std::vector<std::string>{"-port", "0", "-kubeconfig", kubeconfig_.string()},
        std::map<std::string, std::string>{{"ZEPHRANOX_SEARCH_RETRY_MS", "50"},
                                           {"ZEPHRANOX_SEARCH_RETRY_MAX_MS", "250"}});
    auto port = proc_->WaitForPort(std::chrono::seconds(60));
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc_->StderrLines());
    port_ = *port;
  }

  HttpReply Send(const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    std::map<std::string, std::string> headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HttpRequest(port_, method, target, headers, body).value_or(HttpReply{});
  }
  static json::object Json(const HttpReply& r) {
    std::error_code ec;
    json::value v = json::parse(r.body, ec);
    return !ec && v.is_object() ? v.get_object() : json::object{};
  }
  json::object Status() { return Json(Send("GET", "/api/v1/cluster/fake/index/status")); }
  uint64_t Documents() {
    json::object st = Status();
    return st["stats"].is_object() ? st["stats"].get_object()["documentCount"].to_number<uint64_t>()
                                   : 0;
  }
  // The source of the answer and whether `name` is among its hits.
  std::pair<std::string, bool> Search(const std::string& name) {
    json::object r = Json(Send("POST", "/api/v1/cluster/fake/search",
                               json::serialize(json::object{{"query", name}})));
    bool found = false;
    if (r["results"].is_array())
      for (const auto& hit : r["results"].get_array())
        found = found || hit.at("resourceName") == name.c_str();
    return {r["source"].is_string() ? std::string(r["source"].get_string()) : "", found};
  }

  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // Healthy again with every object, found in the index, and following the cluster.
  void ExpectBuiltAgainAndFollowing(const std::string& made, uint64_t documents) {
    EXPECT_TRUE(Eventually([&] { return Status()["status"] == "healthy"; }))
        << json::serialize(Status());
    EXPECT_EQ(Status()["state"], "complete");
    EXPECT_GE(Documents(), documents) << json::serialize(Status());
    EXPECT_EQ(Search("rollout-x"), std::make_pair(std::string("index"), true));
    ASSERT_TRUE(fake_->Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + made +
                            ", namespace: default}\n")
                    .ok());
    EXPECT_TRUE(Eventually([&] { return Search(made) == std::make_pair(std::string("index"), true); }));
  }

  TempDir home_;
  std::unique_ptr<FakeApiServer> fake_;
  fs::path kubeconfig_;
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};

TEST_F(SearchBuildProcess, ABuildCutShortIsNotHealthyAfterTheNextStartAndIsBuiltAgain) {
  Start();
  struct Case {
    const char* name;
    int signal;
    int exit;
  };
  int round = 0;
  for (const Case& c : {Case{"killed", SIGKILL, 128 + SIGKILL}, Case{"stopped", SIGTERM, 0}}) {
    SCOPED_TRACE(c.name);
    ++round;
    ASSERT_EQ(Send("DELETE", "/api/v1/cluster/fake/index").status, 200);
    // The build stops at the Deployments, after the ConfigMaps were written.
    FakeFault hang = DeploymentsListOfTheBuild();
    hang.hang = true;
    ASSERT_TRUE(fake_->InjectFault(hang).ok());
    HttpReply started = Send("POST", "/api/v1/cluster/fake/index", R"({"action": "rebuild", "async": true})");
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(Eventually([&] {
      json::object st = Status();
      return st["state"] == "building" && Documents() >= 200;
    })) << json::serialize(Status());
    EXPECT_EQ(Status()["status"], "indexing");
    EXPECT_EQ(Search("rollout-x"), std::make_pair(std::string("k8s_api"), true));
    proc_->Signal(c.signal);
    EXPECT_EQ(proc_->WaitForExit(std::chrono::seconds(30)), c.exit);
    proc_.reset();

    // At the next start the Deployments' list takes a while: the index is being built again,
    // and says it is not complete meanwhile.
    ASSERT_TRUE(fake_->ClearFaults().ok());
    FakeFault slow = DeploymentsListOfTheBuild();
    slow.delay_ms = 3000;
    slow.times = 1;
    ASSERT_TRUE(fake_->InjectFault(slow).ok());
    Start();
    json::object st = Status();
    EXPECT_NE(st["status"], "healthy") << json::serialize(st);
    EXPECT_TRUE(st["state"] == "unfinished" || st["state"] == "building") << json::serialize(st);
    EXPECT_EQ(Search("rollout-x"), std::make_pair(std::string("k8s_api"), true));
    ExpectBuiltAgainAndFollowing("made-after-" + std::to_string(round), 201);
  }
}

TEST_F(SearchBuildProcess, ABuildOnAFullDiskFailsKeepsWhatTheIndexHeldAndIsBuiltOnceThereIsRoom) {
  // A file that may not grow fails its write (EFBIG) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  Start();
  HttpReply first = Send("POST", "/api/v1/cluster/fake/index", R"({"action": "rebuild"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const uint64_t held = Documents();
  ASSERT_GE(held, 201u);
  ASSERT_TRUE(Eventually([&] { return Status()["status"] == "healthy"; }));

  // Many more objects, and no room for them.
  ASSERT_TRUE(fake_->Seed(ConfigMaps(200, 5000)).ok());
  uintmax_t largest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
    if (entry.is_regular_file() && entry.path().string().find("index.db") != std::string::npos)
      largest = std::max(largest, entry.file_size());
  ASSERT_GT(largest, 0u);
  auto limit = [&](rlim_t size) {
    struct rlimit r{size, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_FSIZE, &r, nullptr), 0) << std::strerror(errno);
  };
  limit(largest + 64 * 1024);
  HttpReply full = Send("POST", "/api/v1/cluster/fake/index", R"({"action": "rebuild"})");
  EXPECT_EQ(full.status, 500) << full.body;
  json::object st = Status();
  EXPECT_TRUE(st["status"] == "error" || st["status"] == "indexing") << json::serialize(st);
  const std::string error = st["error"].is_string() ? std::string(st["error"].get_string()) : "";
  EXPECT_NE(error.find("the last build failed: failed to write the index"), std::string::npos)
      << error;
  EXPECT_GE(Documents(), held);
  EXPECT_EQ(Search("cm-4999"), std::make_pair(std::string("k8s_api"), true));

  // Room again: built by itself.
  limit(RLIM_INFINITY);
  ExpectBuiltAgainAndFollowing("made-after-room", 5001);
  EXPECT_EQ(Search("cm-4999"), std::make_pair(std::string("index"), true));
}

}  // namespace
}  // namespace zephranox::testing
