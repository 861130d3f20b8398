// The search and index routes against the fake API server, with real kubectl changing the
// cluster while the index's watchers run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "zx/base/subprocess.h"
#include "zx/testing/service_fixture.h"

namespace zx::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const char* kSeed = R"(apiVersion: v1
kind: Namespace
metadata: {name: team-a}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: web-config, namespace: default, labels: {app: web}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: db-config, namespace: team-a, labels: {app: db}, annotations: {owner: alice}}
---
apiVersion: v1
kind: Secret
metadata: {name: db-secret, namespace: team-a, annotations: {token-hint: hunter2}}
data: {password: aHVudGVyMg==}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: builder, namespace: team-a}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: rollout-x, namespace: default}
spec:
  selector: {matchLabels: {run: x}}
  template:
    metadata: {labels: {run: x}}
    spec: {containers: [{name: c, image: nginx}]}
)";

json::object Json(const HttpReply& r) {
  std::error_code ec;
  json::value v = json::parse(r.body, ec);
  return !ec && v.is_object() ? v.get_object() : json::object{};
}

// "namespace/type/name" of each hit.
std::set<std::string> Hits(const json::object& reply) {
  std::set<std::string> out;
  if (const json::value* rs = reply.if_contains("results"); rs && rs->is_array())
    for (const auto& r : rs->get_array()) {
      const auto& o = r.get_object();
      out.insert(std::string(o.at("namespace").get_string()) + "/" +
                 std::string(o.at("resourceType").get_string()) + "/" +
                 std::string(o.at("resourceName").get_string()));
    }
  return out;
}

// A 500 for GET requests whose path and query match `path`.
FakeFault Fault(const std::string& path) {
  FakeFault f;
  f.method = "GET";
  f.path = path;
  f.status = 500;
  return f;
}

// Polls `check` every 50 ms until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& check,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

class SearchRoutes : public ::testing::Test {
 protected:
  SearchRoutes() : service_(Options()) {}
  static ServiceFixtureOptions Options() {
    FakeApiServerOptions fake;
    fake.seed_yaml = kSeed;
    fake.controllers = false;
    // Short, so that a test can wait past it: the service's kept connections are closed under
    // it between searches, as a real API server or its load balancer does.
    fake.idle_timeout = std::chrono::milliseconds(300);
    // The watchers' retries: 50 ms doubling to 250 ms, in place of 1 s to 1 min.
    return {.env = {{"ZEPHRANOX_SEARCH_RETRY_MS", "50"}, {"ZEPHRANOX_SEARCH_RETRY_MAX_MS", "250"}},
            .fake = fake};
  }
  void SetUp() override { service_.Start(); }

  json::object Search(const std::string& body, const std::string& cluster = "fake") {
    HttpReply r = service_.Call("POST", "/api/v1/cluster/" + cluster + "/search", body,
                                {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r);
  }
  HttpReply Build(const std::string& body) {
    return service_.Call("POST", "/api/v1/cluster/fake/index", body,
                         {{"Content-Type", "application/json"}});
  }
  json::object Status(const std::string& cluster = "fake") {
    HttpReply r = service_.Call("GET", "/api/v1/cluster/" + cluster + "/index/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r);
  }
  // kubectl against the fake, with the fixture's kubeconfig.
  std::string Kubectl(std::vector<std::string> args, const std::string& input = {}) {
    std::vector<std::string> argv = {
        "kubectl", "--kubeconfig=" + (service_.home() / ".kube" / "config").string(),
        "--cache-dir=" + (service_.home() / "kcache").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess p(argv);
    p.Timeout(std::chrono::seconds(60));
    if (!input.empty()) p.Stdin(input);
    auto run = p.Run();
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return {};
    EXPECT_EQ(run->status.code, 0) << run->err;
    return run->out;
  }

  // Waits until the fake has closed every connection the service left idle (a call through the
  // proxy first leaves one kept).
  void IdleGap() { IdleGap(*service_.fake()); }
  void IdleGap(FakeApiServer& fake) {
    ASSERT_EQ(service_.Call("GET", "/api/v1/clusters/fake/api/v1/namespaces").status, 200);
    auto before = fake.ConnectionState();
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(fake.AwaitIdleClosed(before->idle_closed).ok());
  }
  // The first hit's name, as the spotlight asks (5 hits).
  std::string FirstHit(const std::string& query, const std::string& source) {
    json::object r = Search(json::serialize(json::object{{"query", query}, {"limit", 5}}));
    EXPECT_EQ(r["source"], source.c_str()) << query;
    const json::value* rs = r.if_contains("results");
    if (!rs || !rs->is_array() || rs->get_array().empty()) return {};
    return std::string(rs->get_array()[0].at("resourceName").get_string());
  }

  ServiceFixture service_;
};

// A ReplicaSet's 30 pods: one prefix, random suffixes.
std::vector<std::string> SeedReplicaSetPods(FakeApiServer& fake) {
  std::mt19937 rng(54);
  const std::string alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string yaml =
      "apiVersion: apps/v1\nkind: ReplicaSet\nmetadata: {name: checkout-5d8f7c9b6, namespace: "
      "default, uid: rs-1, labels: {app: checkout}}\nspec:\n  selector: {matchLabels: {app: "
      "checkout}}\n  template:\n    metadata: {labels: {app: checkout}}\n    spec: "
      "{containers: [{name: c, image: nginx}]}\n";
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    std::string name = "checkout-5d8f7c9b6-";
    for (int k = 0; k < 5; ++k) name += alphabet[rng() % alphabet.size()];
    names.push_back(name);
    yaml += "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + name +
            ", namespace: default, labels: {app: checkout, pod-template-hash: 5d8f7c9b6}, "
            "ownerReferences: [{apiVersion: apps/v1, kind: ReplicaSet, name: checkout-5d8f7c9b6, "
            "uid: rs-1, controller: true}]}\nspec: {containers: [{name: c, image: nginx}]}\n";
  }
  EXPECT_TRUE(fake.Seed(yaml).ok());
  return names;
}

// The live search's lists asked for since the requests were cleared, by path (watches left
// out).
std::map<std::string, int> ListsAsked(FakeApiServer& fake) {
  std::map<std::string, int> lists;
  auto requests = fake.Requests();
  EXPECT_TRUE(requests.ok());
  if (!requests.ok()) return lists;
  for (const auto& r : *requests)
    if (r.method == "GET" && r.query.find("watch=true") == std::string::npos &&
        r.headers.count("accept") &&
        r.headers.at("accept").find("as=PartialObjectMetadataList") != std::string::npos)
      ++lists[r.path];
  return lists;
}

std::string Pod(const std::string& name) {
  return "apiVersion: v1\nkind: Pod\nmetadata: {name: " + name +
         ", namespace: default}\nspec: {containers: [{name: c, image: nginx}]}\n";
}

TEST_F(SearchRoutes, LiveSearchWithoutAnIndex) {
  json::object r = Search(R"({"query": "config app"})");
  EXPECT_EQ(r["source"], "k8s_api");
  EXPECT_FALSE(r.contains("searchTime"));
  EXPECT_EQ(Hits(r), (std::set<std::string>{"default/configmaps/web-config",
                                            "team-a/configmaps/db-config"}));
  // An annotation value and a namespace; the type named by a word narrows the search.
  EXPECT_EQ(Hits(Search(R"({"query": "alice"})")),
            std::set<std::string>{"team-a/configmaps/db-config"});
  EXPECT_EQ(Hits(Search(R"({"query": "builder serviceaccounts"})")),
            std::set<std::string>{"team-a/serviceaccounts/builder"});
  // No hits: [] like the index's answer.
  json::object none = Search(R"({"query": "nothing-matches-this"})");
  EXPECT_TRUE(none["results"].is_array() && none["results"].get_array().empty())
      << json::serialize(none);
  EXPECT_EQ(none["count"], 0);
  // A group-version answering 500 leaves the others searchable.
  ASSERT_TRUE(service_.fake()->InjectFault(Fault("^/apis/apps/v1$")).ok());
  ASSERT_TRUE(service_.fake()->InjectFault(Fault("^/apis/apps/v1\\?")).ok());
  EXPECT_EQ(Hits(Search(R"({"query": "web-config", "limit": 5})")),
            std::set<std::string>{"default/configmaps/web-config"});
  // Lists asked for metadata only, so Secret data never came.
  auto requests = service_.fake()->Requests();
  ASSERT_TRUE(requests.ok());
  bool saw_secrets = false;
  for (const auto& req : *requests) {
    if (req.path.find("/secrets") == std::string::npos) continue;
    saw_secrets = true;
    EXPECT_NE(req.headers.at("accept").find("as=PartialObjectMetadataList"), std::string::npos);
  }
  EXPECT_TRUE(saw_secrets);
}

// A live search of which no list could be read says so, instead of answering "nothing found".
TEST_F(SearchRoutes, ALiveSearchThatCouldNotReadTheClusterSaysSo) {
  // The types are known (discovery is kept), then every list is refused.
  EXPECT_EQ(Search(R"({"query": "web", "resourceType": "nodes"})")["source"], "k8s_api");
  FakeFault refuse;
  refuse.method = "GET";
  refuse.path = "limit=";
  refuse.status = 403;
  ASSERT_TRUE(service_.fake()->InjectFault(refuse).ok());
  for (const std::string body : {R"({"query": "db", "resourceType": "secrets"})",
                                 R"({"query": "db", "resourceType": "configmaps", "namespaces": ["team-a"]})"}) {
    HttpReply r = service_.Call("POST", "/api/v1/cluster/fake/search", body,
                                {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 500) << body << " " << r.body;
    EXPECT_NE(r.body.find("the cluster could not be read"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("forbidden"), std::string::npos) << r.body;
  }
  // Some types readable: what they hold is the answer (the user's rights).
  ASSERT_TRUE(service_.fake()->ClearFaults().ok());
  refuse.path = "/secrets\\?.*limit=";
  ASSERT_TRUE(service_.fake()->InjectFault(refuse).ok());
  EXPECT_EQ(Hits(Search(R"({"query": "db-config"})")),
            std::set<std::string>{"team-a/configmaps/db-config"});
}

TEST_F(SearchRoutes, TheTypedNameIsTheFirstHitLiveAndFromTheIndex) {
  const std::vector<std::string> pods = SeedReplicaSetPods(*service_.fake());
  for (const auto& name : pods) EXPECT_EQ(FirstHit(name, "k8s_api"), name);
  IdleGap();
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  for (const auto& name : pods) EXPECT_EQ(FirstHit(name, "index"), name);
  // The same after a restart with the index kept, across an idle gap.
  service_.Restart();
  EXPECT_EQ(FirstHit(pods[0], "index"), pods[0]);
  IdleGap();
  for (const auto& name : pods) EXPECT_EQ(FirstHit(name, "index"), name);
}

// Each pod's Events as a kubelet names them, five per pod.
void SeedPodEvents(FakeApiServer& fake, const std::vector<std::string>& pods) {
  std::mt19937_64 rng(7);
  std::string yaml;
  for (const auto& pod : pods)
    for (int e = 0; e < 5; ++e) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
      yaml += "---\napiVersion: v1\nkind: Event\nmetadata: {name: " + pod + "." + hex +
              ", namespace: default}\ninvolvedObject: {kind: Pod, name: " + pod +
              ", namespace: default}\nreason: Pulled\nmessage: pulled\ntype: Normal\n";
    }
  EXPECT_TRUE(fake.Seed(yaml).ok());
}

TEST_F(SearchRoutes, WhileTypingThePodComesBeforeItsEventsLiveAndFromTheIndex) {
  const std::vector<std::string> pods = SeedReplicaSetPods(*service_.fake());
  SeedPodEvents(*service_.fake(), pods);
  ASSERT_TRUE(service_.fake()
                  ->Seed("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: my-app, "
                         "namespace: default}\nspec:\n  selector: {matchLabels: {run: m}}\n  "
                         "template:\n    metadata: {labels: {run: m}}\n    spec: {containers: "
                         "[{name: c, image: nginx}]}\n---\napiVersion: v1\nkind: Service\n"
                         "metadata: {name: coredns-metrics, namespace: team-a}\nspec: {ports: "
                         "[{port: 9153}]}\n")
                  .ok());
  // What was typed, one key at a time, from where `kubectl get pods | grep` shows just the pod;
  // and the other forms a user types.
  std::vector<std::pair<std::string, std::string>> typed;
  for (const auto& name : pods)
    for (std::size_t n = 1; n <= name.size(); ++n) {
      const std::string prefix = name.substr(0, n);
      if (std::count_if(pods.begin(), pods.end(),
                        [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }) == 1)
        typed.emplace_back(prefix, name);
    }
  const std::string pod = pods[4], suffix = pod.substr(pod.size() - 5);
  for (const std::string& q :
       {suffix, "checkout " + suffix, "default/" + pod, "default " + pod, pod + " default"})
    typed.emplace_back(q, pod);
  typed.emplace_back("my", "my-app");
  typed.emplace_back("my-a", "my-app");
  typed.emplace_back("dns", "coredns-metrics");
  for (const std::string source : {"k8s_api", "index"}) {
    if (source == "index") {
      ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
    }
    for (const auto& [query, want] : typed) {
      EXPECT_EQ(FirstHit(query, source), want) << query;
    }
  }
}

TEST_F(SearchRoutes, DiscoveryAsksAgainForTheGroupVersionsThatFailed) {
  // The first search finds apps/v1 unreadable: its types are left out, not cached as gone.
  ASSERT_TRUE(service_.fake()->InjectFault(Fault("^/apis/apps/v1$")).ok());
  EXPECT_EQ(Hits(Search(R"({"query": "rollout-x"})")), std::set<std::string>{});
  ASSERT_TRUE(service_.fake()->ClearFaults().ok());
  EXPECT_EQ(Hits(Search(R"({"query": "rollout-x"})")),
            std::set<std::string>{"default/deployments/rollout-x"});
}

TEST_F(SearchRoutes, BuildSearchAndFollowTheCluster) {
  EXPECT_EQ(Status()["status"], "not_indexed");
  HttpReply built = Build(R"({"action": "rebuild"})");
  ASSERT_EQ(built.status, 200) << built.body;
  json::object stats = Json(built)["stats"].get_object();
  EXPECT_EQ(stats["resourceBreakdown"].get_object()["configmaps"], 2);

  json::object r = Search(R"({"query": "db"})");
  EXPECT_EQ(r["source"], "index");
  EXPECT_TRUE(r.contains("searchTime"));
  EXPECT_EQ(Hits(r),
            (std::set<std::string>{"team-a/configmaps/db-config", "team-a/secrets/db-secret"}));
  // A hit carries the group and version of the stored document.
  EXPECT_EQ(r["results"].get_array()[0].get_object()["version"], "v1");
  // By label value, by namespace keyword (the type without case), and no Secret annotation value.
  EXPECT_EQ(Hits(Search(R"({"query": "web"})")),
            std::set<std::string>{"default/configmaps/web-config"});
  EXPECT_EQ(
      Hits(Search(R"({"query": "", "namespaces": ["team-a"], "resourceType": "ConfigMaps"})")),
      std::set<std::string>{"team-a/configmaps/db-config"});
  EXPECT_EQ(Hits(Search(R"({"query": "hunter2"})")), std::set<std::string>{});
  EXPECT_EQ(Hits(Search(R"({"query": "token-hint"})")),
            std::set<std::string>{"team-a/secrets/db-secret"});

  // kubectl changes the cluster; the watchers carry each change into the index.
  auto found = [&](const std::string& body, const std::string& hit) {
    return Hits(Search(body)).count(hit) > 0;
  };
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  Kubectl({"apply", "-f", "-"},
          "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cache-config, namespace: default}\n");
  EXPECT_TRUE(Eventually(
      [&] { return found(R"({"query": "cache-config"})", "default/configmaps/cache-config"); }));
  Kubectl({"label", "configmap", "cache-config", "-n", "default", "tier=frontend"});
  EXPECT_TRUE(Eventually(
      [&] { return found(R"({"query": "frontend"})", "default/configmaps/cache-config"); }));
  Kubectl({"delete", "configmap", "web-config", "-n", "default"});
  // A word's terms are alternatives ("web-config" finds web or config): look for "web" alone.
  EXPECT_TRUE(Eventually([&] { return Hits(Search(R"({"query": "web"})")).empty(); }));
  Kubectl({"create", "namespace", "late"});
  Kubectl({"create", "configmap", "late-config", "-n", "late"});
  EXPECT_TRUE(Eventually(
      [&] { return found(R"({"query": "late-config"})", "late/configmaps/late-config"); }));
  EXPECT_GT(Status()["sync"].get_object()["eventsProcessed"].to_number<int>(), 0);

  // Deletes while the watch is down, then the history compacted: the watch gets 410, lists
  // again and drops what vanished.
  FakeApiServer& fake = *service_.fake();
  ASSERT_TRUE(fake.InjectFault(Fault("watch=true")).ok());
  ASSERT_TRUE(fake.CloseWatches().ok());
  Kubectl({"delete", "configmap", "cache-config", "-n", "default"});
  ASSERT_TRUE(fake.Compact().ok());
  ASSERT_TRUE(fake.ClearFaults().ok());
  EXPECT_TRUE(Eventually([&] { return Hits(Search(R"({"query": "cache"})")).empty(); },
                         std::chrono::seconds(30)));

  // A rebuild removes what it did not see; a second build leaves one watcher.
  ASSERT_EQ(Build(R"({"action": "refresh"})").status, 200);
  EXPECT_FALSE(Hits(Search(R"({"query": "late-config"})")).empty());

  // After a restart the index on disk answers the first search.
  service_.Restart();
  json::object again = Search(R"({"query": "alice"})");
  EXPECT_EQ(again["source"], "index");
  EXPECT_EQ(Hits(again), std::set<std::string>{"team-a/configmaps/db-config"});

  // Listed, then deleted.
  json::object listed = Json(service_.Call("GET", "/api/v1/indices/clusters"));
  EXPECT_EQ(listed["totalClusters"], 1);
  HttpReply del = service_.Call("DELETE", "/api/v1/cluster/fake/index");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Json(del)["message"], "Index deleted successfully");
  EXPECT_EQ(Status()["status"], "not_indexed");
  EXPECT_EQ(Json(service_.Call("GET", "/api/v1/indices/clusters"))["totalClusters"], 0);
  EXPECT_EQ(Search(R"({"query": "db-config"})")["source"], "k8s_api");
  EXPECT_FALSE(fs::exists(service_.paths().SearchIndexDir + "/fake"));
}

TEST_F(SearchRoutes, QueriesOfNothingFindNothingAndTheLastWordIsAPrefix) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  struct Case {
    std::string query;
    std::set<std::string> hits;
  };
  const Case cases[] = {
      // Only stop words or punctuation: nothing, not everything.
      {"the", {}},
      {"*", {}},
      {"\" OR *", {}},
      {"the *", {}},
      // The word being typed finds the terms it begins; earlier words stay whole.
      {"buil", {"team-a/serviceaccounts/builder"}},
      {"alic", {"team-a/configmaps/db-config"}},
      {"ROLLO", {"default/deployments/rollout-x"}},
      {"team-a buil", {"team-a/serviceaccounts/builder"}},
      {"alic team", {}},
      // A name begins with the first word, and the namespace with the one being typed.
      {"buil team", {"team-a/serviceaccounts/builder"}},
      {"builder", {"team-a/serviceaccounts/builder"}},
      {"the builder", {"team-a/serviceaccounts/builder"}},
  };
  for (const Case& c : cases) {
    json::object r = Search(json::serialize(json::object{{"query", c.query}}));
    EXPECT_EQ(r["source"], "index") << c.query;
    EXPECT_EQ(r["query"], c.query.c_str());
    EXPECT_TRUE(r["results"].is_array()) << c.query;
    EXPECT_EQ(r["count"], c.hits.size()) << c.query;
    EXPECT_EQ(Hits(r), c.hits) << c.query;
  }
}

TEST_F(SearchRoutes, LiveSearchListsEachKindOnceAndKeepsTheListsForTheNextKeystroke) {
  FakeApiServer& fake = *service_.fake();
  ASSERT_TRUE(fake.ClearRequests().ok());
  EXPECT_EQ(Hits(Search(R"({"query": "db"})")),
            (std::set<std::string>{"team-a/configmaps/db-config", "team-a/secrets/db-secret"}));
  const std::map<std::string, int> lists = ListsAsked(fake);
  EXPECT_GT(lists.size(), 20u);
  for (const auto& [path, n] : lists) EXPECT_EQ(n, 1) << path;

  // The next keystrokes: no discovery and no list again.
  ASSERT_TRUE(fake.ClearRequests().ok());
  EXPECT_EQ(Hits(Search(R"({"query": "db-c"})")),
            (std::set<std::string>{"team-a/configmaps/db-config"}));
  EXPECT_EQ(Hits(Search(R"({"query": "db-config", "namespaces": ["team-a"]})")),
            (std::set<std::string>{"team-a/configmaps/db-config"}));
  auto later = fake.Requests();
  ASSERT_TRUE(later.ok());
  std::set<std::string> asked;
  for (const auto& r : *later)
    if (r.path != "/api/v1/namespaces/team-a/configmaps") asked.insert(r.method + " " + r.path);
  EXPECT_EQ(asked, std::set<std::string>{});
}

TEST_F(SearchRoutes, AChangeTheIndexSeesDropsTheLiveSearchsListOfThatType) {
  FakeApiServer& fake = *service_.fake();
  auto live = [&](const std::string& query) {
    json::object r = Search(json::serialize(json::object{{"query", query}, {"limit", 5}}));
    EXPECT_EQ(r["source"], "k8s_api") << query;
    return Hits(r);
  };
  // The watchers of a build, then those resumed by a restart.
  auto typing = [&](const std::string& watched, const std::string& made) {
    SCOPED_TRACE(made);
    // The index's watch of the pods runs: a pod seeded now reaches the index.
    ASSERT_TRUE(fake.Seed(Pod(watched)).ok());
    ASSERT_TRUE(Eventually([&] {
      return Hits(Search(json::serialize(json::object{{"query", watched}})))
                 .count("default/pods/" + watched) > 0;
    }));
    // From here the index fails (its table of documents is gone): the live search answers the
    // cluster while the index's watchers go on.
    sqlite3* db = nullptr;
    const std::string file = service_.paths().SearchIndexDir + "/fake/index.db";
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    const int dropped = sqlite3_exec(db, "DROP TABLE documents", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(dropped, SQLITE_OK);

    // The first keystroke lists every type and keeps the lists.
    const std::string hit = "default/pods/" + made;
    const auto listed = std::chrono::steady_clock::now();
    EXPECT_EQ(live(made.substr(0, 4)).count(hit), 0u);
    IdleGap();
    ASSERT_TRUE(fake.Seed(Pod(made)).ok());
    ASSERT_TRUE(fake.ClearRequests().ok());
    // Well within the lists' 5 s, the pod's event has dropped the pods list alone: the next
    // keystroke lists the pods again and finds it.
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(
        listed + std::chrono::milliseconds(3500) - std::chrono::steady_clock::now());
    EXPECT_TRUE(
        Eventually([&] { return live(made.substr(0, made.size() - 1)).count(hit) > 0; }, within));
    EXPECT_EQ(ListsAsked(fake), (std::map<std::string, int>{{"/api/v1/pods", 1}}));
    // No change before the next keystroke: it is answered from the lists kept.
    ASSERT_TRUE(fake.ClearRequests().ok());
    EXPECT_EQ(live(made), std::set<std::string>{hit});
    EXPECT_EQ(ListsAsked(fake), (std::map<std::string, int>{}));
  };
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  typing("watched-pod", "late-pod");
  // The restart opens the index anew (with an empty table of documents) and resumes its
  // watchers.
  service_.Restart();
  typing("resumed-pod", "later-pod");
}

TEST_F(SearchRoutes, WatchersGoOnAfterARestart) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  auto found = [&](const std::string& query, const std::string& hit) {
    return Hits(Search(json::serialize(json::object{{"query", query}}))).count(hit) > 0;
  };
  Kubectl({"create", "configmap", "first-cm", "-n", "default"});
  ASSERT_TRUE(Eventually([&] { return found("first-cm", "default/configmaps/first-cm"); }));

  // Changes while the service is down reach the index from where its watches stopped, with no
  // list and no build.
  service_.Stop();
  FakeApiServer& fake = *service_.fake();
  Kubectl({"create", "configmap", "offline-cm", "-n", "team-a"});
  Kubectl({"delete", "configmap", "web-config", "-n", "default"});
  ASSERT_TRUE(fake.ClearRequests().ok());
  service_.Start();
  EXPECT_TRUE(Eventually([&] { return found("offline-cm", "team-a/configmaps/offline-cm"); }));
  EXPECT_TRUE(Eventually([&] { return !found("web", "default/configmaps/web-config"); }));
  Kubectl({"create", "configmap", "restarted-cm", "-n", "default"});
  EXPECT_TRUE(Eventually([&] { return found("restarted-cm", "default/configmaps/restarted-cm"); }));
  auto requests = fake.Requests();
  ASSERT_TRUE(requests.ok());
  for (const auto& r : *requests) {
    if (r.path == "/api/v1/configmaps") {
      EXPECT_NE(r.query.find("watch=true"), std::string::npos) << r.query;
    }
  }
  EXPECT_EQ(Status()["status"], "healthy");

  // Down again, and the history where the watches stopped is gone: a list brings it level.
  service_.Stop();
  Kubectl({"delete", "configmap", "offline-cm", "-n", "team-a"});
  Kubectl({"create", "configmap", "compacted-cm", "-n", "team-a"});
  ASSERT_TRUE(fake.Compact().ok());
  service_.Start();
  EXPECT_TRUE(Eventually([&] { return !found("offline-cm", "team-a/configmaps/offline-cm"); }));
  EXPECT_TRUE(Eventually([&] { return found("compacted-cm", "team-a/configmaps/compacted-cm"); }));
  EXPECT_TRUE(found("restarted-cm", "default/configmaps/restarted-cm"));
}

TEST_F(SearchRoutes, AClusterUnreachableAtTheStartIsFollowedOnceItAnswers) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  FakeApiServer& fake = *service_.fake();
  auto refuse = [&](bool on) {
    ASSERT_TRUE(
        fake.Control("POST", "/__fake/connections", json::serialize(json::object{{"refuse", on}}))
            .ok());
  };
  // The service starts while the cluster refuses connections (a VPN down, a local cluster not
  // started yet): the status says so and search answers from the index.
  service_.Stop();
  refuse(true);
  service_.Start();
  ASSERT_TRUE(Eventually([&] {
    json::object st = Status();
    return st.at("sync").is_object() && st["sync"].get_object()["status"] == "error";
  })) << json::serialize(Status());
  json::object st = Status();
  json::object sync = st["sync"].get_object();
  EXPECT_NE(std::string(sync["error"].get_string()).find("failed to get resources for watchers"),
            std::string::npos)
      << json::serialize(sync);
  // The index's own status says so too, with its statistics kept.
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], sync["error"]);
  EXPECT_TRUE(st["stats"].is_object());
  json::object r = Search(R"({"query": "db-config"})");
  EXPECT_EQ(r["source"], "index");
  EXPECT_EQ(Hits(r).count("team-a/configmaps/db-config"), 1u);
  // It comes back: a pod made then is found with no build and no sync.
  refuse(false);
  Kubectl({"apply", "-f", "-"},
          "apiVersion: v1\nkind: Pod\nmetadata: {name: back-online, namespace: default}\n"
          "spec: {containers: [{name: c, image: nginx}]}\n");
  EXPECT_TRUE(Eventually([&] {
    return Hits(Search(R"({"query": "back-online"})")).count("default/pods/back-online");
  }));
  EXPECT_TRUE(Eventually([&] { return Status()["sync"].get_object()["status"] == "active"; }));
  EXPECT_FALSE(Status()["sync"].get_object().contains("error"));
  EXPECT_EQ(Status()["status"], "healthy");
  // And it goes on across an idle gap.
  IdleGap();
  Kubectl({"create", "configmap", "after-gap", "-n", "default"});
  EXPECT_TRUE(Eventually([&] {
    return Hits(Search(R"({"query": "after-gap"})")).count("default/configmaps/after-gap");
  }));
}

TEST_F(SearchRoutes, AClusterMadeAnewUnderTheSameNameIsListedAgain) {
  // Enough writes that the first cluster's versions are well above the new one's.
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: old-" + std::to_string(i) +
            ", namespace: default}\n";
  ASSERT_TRUE(service_.fake()->Seed(many).ok());
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  Kubectl({"create", "configmap", "watched-old", "-n", "default"});
  ASSERT_TRUE(Eventually([&] { return !Hits(Search(R"({"query": "watched-old"})")).empty(); }));

  // The cluster is made anew under the same context while the service is down (kind, minikube
  // and k3d users do this daily): its versions start low again.
  service_.Stop();
  FakeApiServerOptions options;
  options.controllers = false;
  options.idle_timeout = std::chrono::milliseconds(300);
  options.seed_yaml =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: web-config, namespace: default}\n"
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: fresh-config, namespace: "
      "default}\n";
  auto made = FakeApiServer::Start(options);
  ASSERT_TRUE(made.ok()) << made.error().what();
  FakeApiServer& anew = **made;
  ASSERT_TRUE(anew.WriteKubeconfig(service_.home() / ".kube" / "config").ok());
  service_.Start();

  // Its kube-system namespace is another one: the types are listed again before any watch
  // resumes, and their documents replaced.
  auto found = [&](const std::string& query, const std::string& hit) {
    return Hits(Search(json::serialize(json::object{{"query", query}}))).count(hit) > 0;
  };
  EXPECT_TRUE(Eventually([&] { return found("fresh-config", "default/configmaps/fresh-config"); }));
  EXPECT_TRUE(Eventually([&] { return !found("old-7", "default/configmaps/old-7"); }));
  EXPECT_FALSE(found("watched-old", "default/configmaps/watched-old"));
  EXPECT_FALSE(found("db-config", "team-a/configmaps/db-config"));
  EXPECT_TRUE(found("web-config", "default/configmaps/web-config"));
  // It follows the new cluster from there, across an idle gap and a rebuild.
  IdleGap(anew);
  Kubectl({"create", "configmap", "watched-new", "-n", "default"});
  EXPECT_TRUE(Eventually([&] { return found("watched-new", "default/configmaps/watched-new"); }));
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  Kubectl({"create", "configmap", "after-rebuild", "-n", "default"});
  EXPECT_TRUE(
      Eventually([&] { return found("after-rebuild", "default/configmaps/after-rebuild"); }));
  EXPECT_EQ(Status()["sync"].get_object()["status"], "active");
  service_.Stop();
}

// The resourceVersion the fake has reached.
uint64_t FakeVersion(FakeApiServer& fake) {
  auto state = fake.Control("GET", "/__fake/state");
  EXPECT_TRUE(state.ok());
  if (!state.ok()) return 0;
  json::value v = json::parse(*state);
  return std::stoull(std::string(v.at("resourceVersion").get_string()));
}

TEST_F(SearchRoutes, AClusterMadeAnewWhoseVersionsPassedTheStoredOnesIsListedAgain) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  Kubectl({"create", "configmap", "watched-old", "-n", "default"});
  auto found = [&](const std::string& query, const std::string& hit) {
    return Hits(Search(json::serialize(json::object{{"query", query}}))).count(hit) > 0;
  };
  ASSERT_TRUE(Eventually([&] { return found("watched-old", "default/configmaps/watched-old"); }));
  const uint64_t old_version = FakeVersion(*service_.fake());

  // Made anew while the service is down: its first objects carry versions below the ones the
  // index stored, and by the time the service starts its versions have passed them (a real
  // cluster's lease and event writes), so a resume from the stored ones is served, with
  // nothing to tell of those first objects.
  service_.Stop();
  FakeApiServerOptions options;
  options.controllers = false;
  options.idle_timeout = std::chrono::milliseconds(300);
  options.seed_yaml =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: early-config, namespace: default}\n";
  auto made = FakeApiServer::Start(options);
  ASSERT_TRUE(made.ok()) << made.error().what();
  FakeApiServer& anew = **made;
  ASSERT_LT(FakeVersion(anew), old_version);
  ASSERT_TRUE(anew.Control("POST", "/__fake/advance",
                           json::serialize(json::object{{"resourceVersion", old_version + 50}}))
                  .ok());
  ASSERT_TRUE(anew.WriteKubeconfig(service_.home() / ".kube" / "config").ok());
  Kubectl({"create", "configmap", "late-config", "-n", "default"});
  service_.Start();

  EXPECT_TRUE(Eventually([&] { return found("early-config", "default/configmaps/early-config"); }));
  EXPECT_TRUE(Eventually([&] { return found("late-config", "default/configmaps/late-config"); }));
  EXPECT_TRUE(Eventually([&] { return !found("watched-old", "default/configmaps/watched-old"); }));
  EXPECT_FALSE(found("db-config", "team-a/configmaps/db-config"));
  EXPECT_FALSE(found("rollout-x", "default/deployments/rollout-x"));
  EXPECT_EQ(Status()["status"], "healthy");
  // It follows the new cluster from there; a later restart resumes (the same cluster).
  Kubectl({"create", "configmap", "watched-new", "-n", "default"});
  EXPECT_TRUE(Eventually([&] { return found("watched-new", "default/configmaps/watched-new"); }));
  service_.Stop();
  ASSERT_TRUE(anew.ClearRequests().ok());
  service_.Start();
  Kubectl({"create", "configmap", "after-restart", "-n", "default"});
  EXPECT_TRUE(
      Eventually([&] { return found("after-restart", "default/configmaps/after-restart"); }));
  EXPECT_TRUE(found("early-config", "default/configmaps/early-config"));
  auto requests = anew.Requests();
  ASSERT_TRUE(requests.ok());
  for (const auto& r : *requests) {
    if (r.path == "/api/v1/configmaps") {
      EXPECT_NE(r.query.find("watch=true"), std::string::npos);
    }
  }
  service_.Stop();
}

TEST_F(SearchRoutes, ARefreshReplacesWhatTheIndexHeldOfEachType) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  // The watchers hear nothing from here on (their watches hang), so only the refresh can know.
  FakeFault hang;
  hang.method = "GET";
  hang.path = "watch=true";
  hang.hang = true;
  ASSERT_TRUE(service_.fake()->InjectFault(hang).ok());
  ASSERT_TRUE(service_.fake()->CloseWatches().ok());
  Kubectl({"delete", "configmap", "db-config", "-n", "team-a"});
  Kubectl({"create", "configmap", "made-later", "-n", "team-a"});
  auto found = [&](const std::string& query, const std::string& hit) {
    return Hits(Search(json::serialize(json::object{{"query", query}}))).count(hit) > 0;
  };
  ASSERT_TRUE(found("db-config", "team-a/configmaps/db-config"));
  HttpReply refreshed = Build(R"({"action": "refresh"})");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(found("db-config", "team-a/configmaps/db-config"));
  EXPECT_TRUE(found("made-later", "team-a/configmaps/made-later"));
  EXPECT_TRUE(found("web-config", "default/configmaps/web-config"));
}

TEST_F(SearchRoutes, EveryReadRefusedIsAnErrorWithItsReason) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  struct Case {
    int status;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{403, "Forbidden"}, {401, "Unauthorized"}}) {
    // Credentials expired or rights lost: every list and watch is refused.
    FakeFault refuse;
    refuse.method = "GET";
    refuse.path = "^/api";
    refuse.status = c.status;
    ASSERT_TRUE(service_.fake()->InjectFault(refuse).ok());
    // Ended again while waiting: a watch that was being opened as the fault came stays open.
    ASSERT_TRUE(Eventually([&] {
      return service_.fake()->CloseWatches().ok() && Status()["status"] == "error";
    })) << c.reason
        << " " << json::serialize(Status());
    json::object st = Status();
    json::object sync = st["sync"].get_object();
    EXPECT_EQ(sync["status"], "error");
    const std::string error(st["error"].get_string());
    EXPECT_NE(error.find("the cluster refuses every read"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The index still answers from what it holds.
    EXPECT_EQ(Search(R"({"query": "db-config"})")["source"], "index");
    // Reads allowed again: it follows the cluster, and says so.
    ASSERT_TRUE(service_.fake()->ClearFaults().ok());
    EXPECT_TRUE(Eventually([&] { return Status()["status"] == "healthy"; }))
        << json::serialize(Status());
    Kubectl({"create", "configmap", "allowed-" + std::to_string(c.status), "-n", "default"});
    EXPECT_TRUE(Eventually([&] {
      return !Hits(Search(json::serialize(
                       json::object{{"query", "allowed-" + std::to_string(c.status)}})))
                  .empty();
    }));
  }
  // Started while every read is refused (credentials that expired overnight): discovery finds
  // not one type it may read, which is the same error, not a cluster with nothing to follow.
  service_.Stop();
  FakeFault refuse;
  refuse.method = "GET";
  refuse.path = "^/api";
  refuse.status = 403;
  ASSERT_TRUE(service_.fake()->InjectFault(refuse).ok());
  service_.Start();
  ASSERT_TRUE(Eventually([&] { return Status()["status"] == "error"; }))
      << json::serialize(Status());
  const std::string at_start(Status()["error"].get_string());
  EXPECT_NE(at_start.find("the cluster refuses every read (Forbidden)"), std::string::npos)
      << at_start;
  // A rebuild then fails, and the index keeps what it held.
  EXPECT_NE(Build(R"({"action": "rebuild"})").status, 200);
  EXPECT_EQ(Hits(Search(R"({"query": "db-config"})")).count("team-a/configmaps/db-config"), 1u);
  ASSERT_TRUE(service_.fake()->ClearFaults().ok());
  EXPECT_TRUE(Eventually([&] { return Status()["status"] == "healthy"; }))
      << json::serialize(Status());
  Kubectl({"create", "configmap", "allowed-after-start", "-n", "default"});
  EXPECT_TRUE(Eventually(
      [&] { return !Hits(Search(R"({"query": "allowed-after-start"})")).empty(); }));
  // Rights to only some types are a user's rights, not an error.
  FakeFault secrets;
  secrets.method = "GET";
  secrets.path = "/secrets";
  secrets.status = 403;
  ASSERT_TRUE(service_.fake()->InjectFault(secrets).ok());
  ASSERT_TRUE(service_.fake()->CloseWatches().ok());
  Kubectl({"create", "configmap", "partial", "-n", "default"});
  EXPECT_TRUE(Eventually([&] { return !Hits(Search(R"({"query": "partial"})")).empty(); }));
  EXPECT_EQ(Status()["status"], "healthy");
}

// A first build the cluster does not let through leaves an index that says so: searches go to
// the cluster (and fail while it cannot be read), and once it can, the index is built by itself,
// across a restart too, and follows the cluster.
TEST_F(SearchRoutes, AFirstBuildThatFailsIsNotHealthyAndIsBuiltOnceTheClusterAnswers) {
  FakeApiServer& fake = *service_.fake();
  auto refuse_connections = [&](bool on) {
    return fake.Control("POST", "/__fake/connections",
                        json::serialize(json::object{{"refuse", on}}));
  };
  struct Case {
    std::string name;
    std::function<void()> cut;
    std::string reason;  // in the status's error
  };
  const std::vector<Case> cases = {
      {"every read refused",
       [&] {
         FakeFault refuse;
         refuse.method = "GET";
         refuse.path = "^/api";
         refuse.status = 403;
         ASSERT_TRUE(fake.InjectFault(refuse).ok());
       },
       "forbidden"},
      {"the cluster down", [&] { ASSERT_TRUE(refuse_connections(true).ok()); },
       "failed to get standard resources"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ASSERT_EQ(service_.Call("DELETE", "/api/v1/cluster/fake/index").status, 200);
    c.cut();
    HttpReply built = Build(R"({"action": "rebuild"})");
    EXPECT_EQ(built.status, 500) << built.body;
    // Failed, or being built again (and failing again) in the background: never healthy.
    auto failed = [&] {
      json::object st = Status();
      EXPECT_TRUE(st["status"] == "error" || st["status"] == "indexing") << json::serialize(st);
      EXPECT_TRUE(st["state"] == "failed" || st["state"] == "building") << json::serialize(st);
      const std::string error = st["error"].is_string() ? std::string(st["error"].get_string()) : "";
      EXPECT_NE(error.find("the last build failed"), std::string::npos) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    };
    failed();
    // Not "0 results from the index": the cluster is asked, and says it cannot be read.
    HttpReply searched = service_.Call("POST", "/api/v1/cluster/fake/search",
                                       R"({"query": "db-config"})",
                                       {{"Content-Type", "application/json"}});
    EXPECT_EQ(searched.status, 500) << searched.body;
    EXPECT_EQ(Json(searched).count("source"), 0u) << searched.body;
    // The service restarts meanwhile: still not healthy.
    service_.Restart();
    failed();
    ASSERT_TRUE(fake.ClearFaults().ok());
    ASSERT_TRUE(refuse_connections(false).ok());
    EXPECT_TRUE(Eventually([&] { return Status()["status"] == "healthy"; }))
        << json::serialize(Status());
    EXPECT_EQ(Status()["state"], "complete");
    json::object r = Search(R"({"query": "db-config"})");
    EXPECT_EQ(r["source"], "index");
    EXPECT_EQ(Hits(r).count("team-a/configmaps/db-config"), 1u);
    const std::string made = "after-failure-" + std::to_string(round);
    Kubectl({"create", "configmap", made, "-n", "default"});
    EXPECT_TRUE(Eventually([&] {
      return Hits(Search(json::serialize(json::object{{"query", made}})))
          .count("default/configmaps/" + made);
    }));
  }
}

// A rebuild of an index whose file was damaged makes it anew and fills it; it never reports a
// build complete that could not write.
TEST_F(SearchRoutes, ARebuildMakesADamagedIndexAnew) {
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: bulk-" + std::to_string(i) +
            ", namespace: default, labels: {app: bulk}}\n";
  ASSERT_TRUE(service_.fake()->Seed(many).ok());
  HttpReply first = Build(R"({"action": "rebuild"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto documents = Json(first)["stats"].get_object()["documentCount"].to_number<int>();
  service_.Stop();
  // Garbage over the middle of the file, as a crash of the disk leaves it.
  const fs::path file = fs::path(service_.paths().SearchIndexDir) / "fake" / "index.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const auto size = fs::file_size(file);
  ASSERT_GT(size, 64u * 1024);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 3));
    std::mt19937 rng(7);
    for (uintmax_t i = 0; i < size / 3; ++i) f.put(static_cast<char>(rng()));
  }
  service_.Start();
  HttpReply rebuilt = Build(R"({"action": "rebuild"})");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  EXPECT_EQ(Json(rebuilt)["stats"].get_object()["documentCount"], documents) << rebuilt.body;
  EXPECT_TRUE(Eventually([&] { return Status()["status"] == "healthy"; }))
      << json::serialize(Status());
  EXPECT_EQ(Status()["stats"].get_object()["documentCount"], documents);
  json::object r = Search(R"({"query": "bulk-299"})");
  EXPECT_EQ(r["source"], "index");
  EXPECT_EQ(Hits(r).count("default/configmaps/bulk-299"), 1u);
}

// Two builds of one cluster at once, the first held up in the middle and the second at its end:
// neither removes what the other wrote.
TEST_F(SearchRoutes, TwoBuildsAtOnceKeepEveryDocument) {
  HttpReply first = Build(R"({"action": "rebuild"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto documents = Json(first)["stats"].get_object()["documentCount"];
  FakeApiServer& fake = *service_.fake();
  auto slow = [&](const std::string& path) {
    FakeFault f;
    f.method = "GET";
    f.path = path;
    f.delay_ms = 1500;
    f.times = 1;
    ASSERT_TRUE(fake.InjectFault(f).ok());
  };
  slow("^/api/v1/configmaps$");
  slow("^/apis/rbac.authorization.k8s.io/v1/clusterrolebindings$");
  ASSERT_TRUE(fake.ClearRequests().ok());
  HttpReply a, b;
  std::thread first_build([&] { a = Build(R"({"action": "rebuild"})"); });
  // The first is listing the ConfigMaps when the second begins.
  ASSERT_TRUE(Eventually([&] {
    auto requests = fake.Requests();
    if (!requests.ok()) return false;
    for (const auto& r : *requests)
      if (r.path == "/api/v1/configmaps" && r.query.empty()) return true;
    return false;
  }));
  std::thread second_build([&] { b = Build(R"({"action": "rebuild"})"); });
  first_build.join();
  second_build.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Status()["stats"].get_object()["documentCount"], documents) << json::serialize(Status());
  EXPECT_EQ(Hits(Search(R"({"query": "db"})")),
            (std::set<std::string>{"team-a/configmaps/db-config", "team-a/secrets/db-secret"}));
  EXPECT_EQ(Hits(Search(R"({"query": "builder"})")),
            std::set<std::string>{"team-a/serviceaccounts/builder"});
}

// The objects a chart makes for one workload, all under its name.
std::string ChartObjects(const std::string& name, const std::string& ns) {
  const std::string md = "metadata: {name: " + name + ", namespace: " + ns + "}\n";
  return "---\napiVersion: v1\nkind: ConfigMap\n" + md + "---\napiVersion: v1\nkind: Secret\n" +
         md + "---\napiVersion: v1\nkind: ServiceAccount\n" + md +
         "---\napiVersion: v1\nkind: Endpoints\n" + md + "---\napiVersion: v1\nkind: Service\n" +
         md + "spec: {ports: [{port: 80}]}\n---\napiVersion: apps/v1\nkind: Deployment\n" + md +
         "spec:\n  selector: {matchLabels: {app: " + name + "}}\n  template:\n    metadata: "
         "{labels: {app: " + name + "}}\n    spec: {containers: [{name: c, image: nginx}]}\n";
}

// Typed a key at a time, the workload a user names comes before the Service, Endpoints,
// ConfigMap, Secret and ServiceAccount a chart names after it, live and from the index.
TEST_F(SearchRoutes, TheWorkloadComesBeforeTheObjectsNamedAfterIt) {
  ASSERT_TRUE(service_.fake()
                  ->Seed(ChartObjects("api-gateway", "shop") + ChartObjects("api", "shop") +
                         ChartObjects("api", "team-a"))
                  .ok());
  auto first_hits = [&](const std::string& query, std::size_t n) {
    json::object r = Search(json::serialize(json::object{{"query", query}, {"limit", 5}}));
    std::vector<std::string> out;
    for (const auto& hit : r["results"].get_array()) {
      if (out.size() == n) break;
      const auto& o = hit.get_object();
      out.push_back(std::string(o.at("resourceType").get_string()) + "/" +
                    std::string(o.at("namespace").get_string()) + "/" +
                    std::string(o.at("resourceName").get_string()));
    }
    return std::make_pair(std::string(r["source"].get_string()), out);
  };
  auto typed = [&](const std::string& source) {
    SCOPED_TRACE(source);
    const std::string name = "api-gateway";
    for (std::size_t n = 4; n <= name.size(); ++n) {
      auto [from, hits] = first_hits(name.substr(0, n), 1);
      EXPECT_EQ(from, source);
      EXPECT_EQ(hits, std::vector<std::string>{"deployments/shop/api-gateway"}) << name.substr(0, n);
    }
    // Named so in two namespaces: both Deployments first.
    auto [from, hits] = first_hits("api", 2);
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{"deployments/shop/api", "deployments/team-a/api"}));
  };
  typed("k8s_api");
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  typed("index");
}

TEST_F(SearchRoutes, EventsSyncedCountsOnlyTheChangesAfterTheList) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  // Right after the build the watchers have listed every type: no event has been synced yet.
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  Kubectl({"create", "configmap", "counted", "-n", "default"});
  ASSERT_TRUE(Eventually([&] { return !Hits(Search(R"({"query": "counted"})")).empty(); }));
  EXPECT_EQ(Status()["sync"].get_object()["eventsProcessed"], 1) << json::serialize(Status());
}

TEST_F(SearchRoutes, ARefreshOfSomeNamespacesKeepsAndFollowsTheOthers) {
  ASSERT_EQ(Build(R"({"action": "rebuild"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return Status().at("sync").is_object(); }));
  HttpReply refreshed = Build(R"({"action": "refresh", "namespaces": ["team-a"]})");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto found = [&](const std::string& query, const std::string& hit) {
    return Hits(Search(json::serialize(json::object{{"query", query}}))).count(hit) > 0;
  };
  // Both namespaces still followed by the watchers that replaced the first ones ...
  Kubectl({"create", "configmap", "fresh-default", "-n", "default"});
  Kubectl({"create", "configmap", "fresh-team", "-n", "team-a"});
  EXPECT_TRUE(
      Eventually([&] { return found("fresh-default", "default/configmaps/fresh-default"); }));
  EXPECT_TRUE(Eventually([&] { return found("fresh-team", "team-a/configmaps/fresh-team"); }));
  // ... and what the refresh did not list is still there.
  EXPECT_TRUE(found("web-config", "default/configmaps/web-config"));
  EXPECT_TRUE(found("rollout-x", "default/deployments/rollout-x"));
  EXPECT_TRUE(found("db-config", "team-a/configmaps/db-config"));
}

TEST_F(SearchRoutes, AsyncBuildReportsItsOperation) {
  HttpReply r = Build(R"({"action": "rebuild", "async": true})");
  ASSERT_EQ(r.status, 202) << r.body;
  json::object started = Json(r);
  const std::string id(started["operationId"].get_string());
  EXPECT_EQ(id.rfind("idx-rebuild-", 0), 0u);
  EXPECT_EQ(id.size(), std::string("idx-rebuild-").size() + 8);
  EXPECT_EQ(started["message"], "Indexing started in background");
  ASSERT_TRUE(Eventually([&] {
    json::object st = Status();
    return st["status"] == "healthy" && st["currentOperation"].is_object() &&
           st["currentOperation"].get_object()["status"] == "completed";
  }));
  json::object op = Status()["currentOperation"].get_object();
  EXPECT_EQ(op["progress"], 100);
  EXPECT_EQ(op["operationId"].get_string(), id);
  EXPECT_GT(Status()["stats"].get_object()["documentCount"].to_number<int>(), 0);

  // A bad action fails in the background and leaves the index as it was.
  HttpReply bad = Build(R"({"action": "reindex", "async": true})");
  ASSERT_EQ(bad.status, 202);
  EXPECT_TRUE(Eventually([&] {
    json::object st = Status();
    return st["currentOperation"].is_object() &&
           st["currentOperation"].get_object()["status"] == "error";
  }));
  EXPECT_EQ(Search(R"({"query": "db-config"})")["source"], "index");
}

TEST_F(SearchRoutes, BadInput) {
  service_.Walk(
      {
          {"POST", "/cluster/fake/search", "{", 400,
           R"({"error":"invalid search options: invalid JSON: incomplete JSON"})"},
          {"POST", "/cluster/fake/index", R"({"action": 5})", 400,
           R"({"error":"invalid index options: field \"action\": expected string, got number"})"},
          {"POST", "/cluster/nosuch/search", "{}", 404, R"({"error":"Context not found"})"},
          {"POST", "/cluster/fake/index", R"({"action": "Rebuild"})", 500,
           R"({"error":"indexing failed: unknown action: Rebuild"})"},
          {"DELETE", "/cluster/indices.json/index", "", 500,
           R"({"error":"failed to delete index: cluster name \"indices.json\" cannot name an index"})"},
          {"DELETE", "/cluster/never/index", "", 200,
           R"({"cluster":"never","message":"Index deleted successfully"})"},
          {"GET", "/cluster/INDICES.JSON/index/status", "", 200,
           R"({"cluster":"INDICES.JSON","currentOperation":null,"message":"No index found for this cluster","stats":null,"status":"not_indexed","sync":null})"},
      },
      "/api/v1");
}

}  // namespace
}  // namespace zx::testing
