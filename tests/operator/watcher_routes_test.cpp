// The watcher configuration routes: the service's router in process with its own HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/watcher_config.h"
#include "test_files.h"
#include "zx/testing/service_fixture.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
using zx::testing::HttpReply;

// The empty configuration as both routes write it.
const std::string kEmptyHandler =
    R"({"slack":{"token":"","channel":"","title":""},)"
    R"("slackwebhook":{"channel":"","username":"","emoji":"","slackwebhookurl":""},)"
    R"("hipchat":{"token":"","room":"","url":""},)"
    R"("mattermost":{"room":"","url":"","username":""},"flock":{"url":""},)"
    R"("webhook":{"url":"","cert":"","tlsskip":false},"cloudevent":{"url":""},)"
    R"("msteams":{"webhookurl":""},)"
    R"("smtp":{"to":"","from":"","smarthost":"","subject":"","headers":null,)"
    R"("auth":{"username":"","password":"","identity":"","secret":""},"requireTLS":false,"hello":""},)"
    R"("lark":{"webhookurl":""}})";
// Built from kEmptyHandler, so it must stay below it: globals of one file are initialised in the
// order of their definitions. Four switches are written even when off. Others, such as node, are
// left out until they are turned on.
const std::string kEmptyConfig =
    R"({"handler":)" + kEmptyHandler +
    R"(,"resource":{"deployment":false,"services":false,"pod":false,"namespace":false},)"
    R"("customresources":null,"enabled":false})";

// Each test gets a fresh fixture object, so service and settings start over. A test can work from
// two sides: through Call, which goes over the route, and through file_, which reads or replaces
// watcher.yaml on disk while the service runs. Comparing both sides shows whether a reply matches
// what was stored.
class WatcherRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.Start(); }

  // GET and PATCH share one path, so the method alone picks the route. ConcurrentPatchesAllApply
  // calls this from several threads at once.
  HttpReply Call(const std::string& method, const std::string& body = {}) {
    return service_.Call(method, "/api/v1/watcher/config", body,
                         {{"Content-Type", "application/json"}});
  }
  // Reads the disk again on each call, so a text taken before a request can be compared with one
  // taken after it.
  std::string File() { return ReadAll(file_); }

  zx::testing::ServiceFixture service_;
  // Its initialiser calls service_.home(), so it must be declared after service_: members are
  // initialised in the order of declaration.
  fs::path file_ = service_.home() / ".zephranox" / "watcher.yaml";
};

TEST_F(WatcherRoutesTest, FirstGetCreatesTheEmptyFile) {
  // Removed after the start, so whatever exists later was made by the GET. fs::remove returns
  // false for a missing file instead of throwing, so it doesn't matter whether the start had
  // created them.
  fs::remove(file_);
  fs::remove(service_.home() / ".zephranox" / "workspace.json");
  HttpReply r = Call("GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kEmptyConfig);
  ASSERT_TRUE(fs::exists(file_));
  // The file stays at zero bytes although the reply lists the whole configuration: the defaults
  // are shown but not stored.
  EXPECT_EQ(File(), "");
  // The watcher route brings the workspace file back too, although no workspace route was called.
  EXPECT_EQ(ReadAll(service_.home() / ".zephranox" / "workspace.json"), "{\"workspaces\": []}");
}

// The cases run in order against one service, and the patches add up. The row with "pod":"no"
// expects the true set by the row before it, the empty url row still shows the earlier tlsskip,
// and the null row finds the namespace "shop". Moving or removing a row can break later ones.
TEST_F(WatcherRoutesTest, PatchAppliesOnlyWhatItMay) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    // A fragment the reply holds (200) or the whole reply (errors).
    const char* want;
  };
  // Values of a wrong type don't fail the request. "deployment":"yes" leaves that switch false
  // while pod and node in the same patch are turned on. Of three custom resources, the number 7 is
  // dropped and {"group":1} becomes an entry with three empty texts, so two remain.
  const Case cases[] = {
      {"enabled cannot be patched", R"({"enabled":true})", 200, R"("enabled":false)"},
      {"switches", R"({"resource":{"pod":true,"node":true,"deployment":"yes"}})", 200,
       R"("resource":{"deployment":false,"services":false,"pod":true,"node":true,"namespace":false})"},
      {"a string for a switch is ignored", R"({"resource":{"pod":"no"}})", 200, R"("pod":true)"},
      {"custom resources skip non-objects",
       R"({"customresources":[{"group":"g","version":"v","resource":"r"},7,{"group":1}]})", 200,
       R"("customresources":[{"group":"g","version":"v","resource":"r"},{"group":"","version":"","resource":""}])"},
      {"namespace", R"({"namespace":"shop"})", 200, R"("namespace":"shop")"},
      {"webhook url and tls", R"({"handler":{"webhook":{"url":"https://h:1/x","tlsskip":true}}})",
       200, R"("webhook":{"url":"https://h:1/x","cert":"","tlsskip":true})"},
      {"an empty url is allowed", R"({"handler":{"webhook":{"url":""}}})", 200,
       R"("webhook":{"url":"","cert":"","tlsskip":true})"},
      {"null is an empty patch", "null", 200, R"("namespace":"shop")"},
      {"a url of another scheme", R"({"handler":{"webhook":{"url":"ftp://h/x"}}})", 400,
       R"({"error":"Invalid JSON patch data: handler.webhook.url must be an http or https URL"})"},
      {"a relative url", R"({"handler":{"webhook":{"url":"/orchestrator/api/handle"}}})", 400,
       R"({"error":"Invalid JSON patch data: handler.webhook.url must be an http or https URL"})"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, since earlier successful cases have changed the file.
    const std::string before = File();
    HttpReply r = Call("PATCH", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A success reply holds the whole configuration, so a fragment is searched for; an error reply
    // is short and fixed, so it is compared in full.
    if (c.status == 200) {
      EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << ": " << r.body;
      EXPECT_NE(r.body.find(R"("message":"Watcher configuration updated successfully")"),
                std::string::npos);
      // The file holds what the reply shows.
      EXPECT_NE(Call("GET").body.find(c.want), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.body, c.want) << c.name;
      EXPECT_EQ(File(), before) << c.name << ": nothing is written";
    }
  }
  struct stat st {};
  // Must stop the test on failure, as the mode checked next is read from st.
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // st_mode also carries the file type: a regular file with mode 0600 has 0100600, and the mask
  // 0777 leaves 0600, read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WatcherRoutesTest, BadBodiesAndBadFiles) {
  // An empty body, an array, a string, a cut-off object and an object with text after it. A bare
  // null is not in the list because it counts as an empty patch.
  for (const char* body : {"", "[]", "\"x\"", "{", "{} x"}) {
    HttpReply r = Call("PATCH", body);
    EXPECT_EQ(r.status, 400) << body;
    // rfind with position 0 can match at the start only, so this tests the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(r.body.rfind(R"({"error":"Invalid JSON patch data: )", 0), 0u) << r.body;
  }
  WriteAll(file_, "handler: [unclosed\n");
  for (const char* method : {"GET", "PATCH"}) {
    // "{}" is a valid patch that changes nothing, so the 500 comes from loading the file and not
    // from the body.
    HttpReply r = Call(method, "{}");
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(r.body.rfind(R"({"error":"Failed to load watcher config: )", 0), 0u) << r.body;
  }
  // The failed PATCH must not replace a file it could not read, or the user's text would be gone.
  EXPECT_EQ(File(), "handler: [unclosed\n");
}

TEST_F(WatcherRoutesTest, CredentialsAreMaskedAndKept) {
  const std::string yaml =
      "handler:\n"
      "  slack: {token: slack-token, channel: c}\n"
      "  hipchat: {token: hip-token}\n"
      "  slackwebhook: {slackwebhookurl: 'https://hooks.example/T0/B0/xyz'}\n"
      "  msteams: {webhookurl: 'https://teams.example/hook/abc'}\n"
      "  lark: {webhookurl: 'https://lark.example/hook/def'}\n"
      "  smtp: {auth: {username: u, password: smtp-pass, secret: smtp-secret}}\n"
      "  webhook: {url: 'http://127.0.0.1:9/x'}\n";
  // Written behind the running service: the requests below see these values without a restart.
  WriteAll(file_, yaml);
  for (const char* method : {"GET", "PATCH"}) {
    // The namespace makes the PATCH a real change, so the file is rewritten once before the round
    // trip below.
    HttpReply r = Call(method, R"({"namespace":"a"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // For the hook URLs the host alone is searched for, so a reply that hid just the path would
    // fail as well.
    for (const char* secret : {"slack-token", "hip-token", "hooks.example", "teams.example",
                               "lark.example", "smtp-pass", "smtp-secret"})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << method << " shows " << secret;
    // Plain fields beside the masked ones stay readable, and so does the url of the generic
    // webhook.
    EXPECT_NE(r.body.find(R"("channel":"c")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("username":"u")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("url":"http://127.0.0.1:9/x")"), std::string::npos);
  }
  // A read and a write back keep every stored value.
  HttpReply got = Call("GET");
  // got.body carries masks in place of the credentials. The PATCH must take a mask as "unchanged";
  // storing it would overwrite the real value.
  ASSERT_EQ(Call("PATCH", got.body).status, 200);
  const std::string file = File();
  for (const char* secret : {"slack-token", "hip-token", "https://hooks.example/T0/B0/xyz",
                             "https://teams.example/hook/abc", "https://lark.example/hook/def",
                             "smtp-pass", "smtp-secret"})
    EXPECT_NE(file.find(secret), std::string::npos) << "the file lost " << secret;
}

TEST_F(WatcherRoutesTest, ConcurrentPatchesAllApply) {
  // Each request turns on a switch of its own: a lost update leaves one off.
  const std::vector<std::pair<std::string, bool watcherconfig::Resource::*>> switches = {
      {"replicationcontroller", &watcherconfig::Resource::ReplicationController},
      {"replicaset", &watcherconfig::Resource::ReplicaSet},
      {"daemonset", &watcherconfig::Resource::DaemonSet},
      {"deployment", &watcherconfig::Resource::Deployment},
      {"pod", &watcherconfig::Resource::Pod},
      {"services", &watcherconfig::Resource::Services},
      {"namespace", &watcherconfig::Resource::Namespace},
      {"configmap", &watcherconfig::Resource::ConfigMap},
      {"clusterrole", &watcherconfig::Resource::ClusterRole},
      {"clusterrolebinding", &watcherconfig::Resource::ClusterRoleBinding},
      {"serviceaccount", &watcherconfig::Resource::ServiceAccount},
      {"persistentvolume", &watcherconfig::Resource::PersistentVolume},
      {"secret", &watcherconfig::Resource::Secret},
      {"ingress", &watcherconfig::Resource::Ingress},
      {"hpa", &watcherconfig::Resource::HPA},
      {"job", &watcherconfig::Resource::Job},
  };
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never moves its storage.
  std::vector<int> statuses(switches.size());
  for (size_t i = 0; i < switches.size(); ++i) {
    // i is copied because the loop goes on changing it; the other captures are references, which
    // stay valid since the threads are joined in this function.
    threads.emplace_back([&, i] {
      statuses[i] = Call("PATCH", R"({"resource":{")" + switches[i].first + R"(":true}})").status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  watcherconfig::Config c;
  // Decoded from the file and not from a reply, so the check covers what was stored.
  ASSERT_TRUE(watcherconfig::DecodeYaml(File(), c).ok()) << File();
  for (const auto& [key, flag] : switches) EXPECT_TRUE(c.Resource.*flag) << key << " was lost";
  // Node is not in the table, so no request turned it on and it must still be off.
  EXPECT_FALSE(c.Resource.Node);
}

}  // namespace
}  // namespace zephranox::testing
