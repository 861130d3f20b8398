// POST P/cluster/:clusterName/kubectl with the real kubectl against the fake API server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zx/kube/kubeconfig.h"
#include "zx/testing/service_fixture.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A file that can't be opened yields an empty string, not an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KubectlRoutesTest : public ::testing::Test {
 protected:
  // The kubeconfig is written to the service's home before Start(), so both contexts are already
  // on disk when the service comes up.
  void SetUp() override {
    zx::testing::KubeconfigOptions k;
    // The slash can't stand inside one URL path segment, so the tests address this context as
    // "a--b".
    k.context = "a/b";
    auto text = service_.fake()->KubeconfigYaml(k);
    ASSERT_TRUE(text.ok());
    auto cfg = zx::kube::ParseKubeconfig(*text);
    ASSERT_TRUE(cfg.ok());
    // The user's current context is another one, and must stay so.
    cfg->contexts["other"] = cfg->contexts["a/b"];
    cfg->current_context = "other";
    fs::create_directories(kubeconfig_.parent_path());
    ASSERT_TRUE(zx::kube::WriteKubeconfigFile(kubeconfig_.string(), *cfg).ok());
    service_.Start();
  }

  // Posts body to the cluster's kubectl route and checks the status without stopping the test. An
  // empty reply, or JSON that is not an object, comes back as an empty object, so the caller's
  // field checks fail instead of the conversion; malformed JSON makes json::parse throw.
  json::object Run(const std::string& cluster, const std::string& body, int status = 200) {
    auto r = service_.Call("POST", "/api/v1/cluster/" + cluster + "/kubectl", body);
    EXPECT_EQ(r.status, status) << r.body;
    auto v = json::parse(r.body.empty() ? "{}" : r.body);
    return v.is_object() ? v.as_object() : json::object{};
  }

  // The single seeded pod is what makes "pod/web-1\n" the whole expected output of the listing
  // tests.
  zx::testing::ServiceFixture service_{{.fake = zx::testing::FakeApiServerOptions{
                                            .seed_yaml = "apiVersion: v1\nkind: Pod\nmetadata: "
                                                         "{name: web-1, namespace: default}\n"
                                                         "spec: {containers: [{name: c, image: "
                                                         "nginx}]}\n"}}};
  // Must stay declared after service_, because members are initialised in declaration order and
  // this one calls service_.home().
  fs::path kubeconfig_ = service_.home() / ".kube" / "config";
};

TEST_F(KubectlRoutesTest, RunsThroughTheContextsOwnFileAndName) {
  const std::string before = ReadAll(kubeconfig_);
  auto r = Run("a--b", R"({"command":["kubectl","get","pods","-n","default","-o","name"]})");
  EXPECT_EQ(r["success"], true) << json::serialize(r);
  EXPECT_EQ(r["output"], "pod/web-1\n");
  EXPECT_EQ(r["command"], "kubectl get pods -n default -o name");
  // operator[] on a json::object inserts a null for a missing key, so this check has to come
  // before any r["error"].
  EXPECT_FALSE(r.contains("error"));
  // Comparing the full text catches any rewrite of the user's file, including a switch of
  // current-context from "other" to "a/b".
  EXPECT_EQ(ReadAll(kubeconfig_), before);

  // A kubectl failure is a 200 with the exit text, and no standard error in the output.
  auto bad = Run("a--b", R"({"command":["kubectl","get","nosuchkind"]})");
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["error"], "exit status 1");
  EXPECT_EQ(bad["output"], "");
}

TEST_F(KubectlRoutesTest, RunsThroughAnUploadedContext) {
  zx::testing::KubeconfigOptions k;
  k.context = "up/loaded";
  auto text = service_.fake()->KubeconfigYaml(k);
  ASSERT_TRUE(text.ok());
  auto up = service_.Call("POST", "/api/v1/kubeconfig/upload-content",
                          json::serialize(json::object{{"content", *text}, {"sourceName", "s"}}));
  ASSERT_EQ(up.status, 200) << up.body;
  std::string key;
  auto all = service_.store()->GetContexts();
  ASSERT_TRUE(all.ok());
  // The stored key is searched for rather than assumed: any key containing "up--loaded" matches,
  // and the last match wins.
  for (const auto& s : *all)
    if (s.key.find("up--loaded") != std::string::npos) key = s.key;
  ASSERT_FALSE(key.empty());
  auto r = Run(key, R"({"command":["kubectl","get","pods","-o","name"],"timeout":30})");
  EXPECT_EQ(r["success"], true) << json::serialize(r);
  EXPECT_EQ(r["output"], "pod/web-1\n");
}

TEST_F(KubectlRoutesTest, Refusals) {
  struct Case {
    std::string cluster, body;
    int status;
    // Empty means the reply is checked only for the "Invalid request format: " prefix, leaving the
    // parser's own wording open.
    std::string error;
  };
  const Case cases[] = {
      {"a--b", R"({"command":["ls"]})", 400, "command must start with 'kubectl'"},
      {"a--b", R"({"command":[]})", 400, "command cannot be empty"},
      {"a--b", "{nope", 400, ""},
      {"missing", R"({"command":["kubectl","version"]})", 404, "Context not found"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.cluster, c.body, c.status);
    // A missing error reads as null and becomes "", so the case fails on a comparison rather than
    // on as_string().
    const std::string error(r["error"].is_string() ? r["error"].as_string() : "");
    if (c.error.empty())
      EXPECT_EQ(error.rfind("Invalid request format: ", 0), 0u) << error;
    else
      EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zephranox::testing
