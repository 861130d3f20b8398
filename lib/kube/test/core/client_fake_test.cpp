// The REST client, dynamic client and discovery against the fake API server.
#include <chrono>

#include "fake_fixture.h"

namespace zx::kube::testing {
namespace {

class RestClientTest : public FakeFixture {
 protected:
  void SetUp() override { StartFake(); }
};

TEST_F(RestClientTest, CreateGetUpdatePatchDeleteWithTypedErrors) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto cms = client->Resource(kConfigMaps).Namespace("default");

  auto created = Run(cms.Create(ConfigMap("app")));
  ASSERT_TRUE(created.ok()) << created.error().what();
  std::string rv = Str(*created, {"metadata", "resourceVersion"});

  auto dup = Run(cms.Create(ConfigMap("app")));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsAlreadyExists(dup.error())) << dup.error().reason();
  EXPECT_EQ(dup.error().what(), "configmaps \"app\" already exists");

  // Update from the fresh object, then again from the stale one: Conflict.
  json::object fresh = *created;
  fresh["data"].as_object()["k"] = "v2";
  auto updated = Run(cms.Update(fresh));
  ASSERT_TRUE(updated.ok()) << updated.error().what();
  auto stale = Run(cms.Update(fresh));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(IsConflict(stale.error())) << stale.error().what();

  struct PatchCase {
    PatchType type;
    std::string body;
    std::string key;
    std::string want;
  } patches[] = {
      {PatchType::Merge, R"({"data":{"m":"1"}})", "m", "1"},
      {PatchType::StrategicMerge, R"({"data":{"s":"2"}})", "s", "2"},
      {PatchType::Json, R"([{"op":"add","path":"/data/j","value":"3"}])", "j", "3"},
      {PatchType::Apply,
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"app","namespace":"default"},"data":{"a":"4"}})",
       "a", "4"},
  };
  for (const auto& p : patches) {
    PatchOptions opts;
    if (p.type == PatchType::Apply) {
      opts.field_manager = "zx-test";
      opts.force = true;
    }
    auto patched = Run(cms.Patch("app", p.type, p.body, opts));
    ASSERT_TRUE(patched.ok()) << PatchContentType(p.type) << ": " << patched.error().what();
    EXPECT_EQ(Str(*patched, {"data", p.key.c_str()}), p.want) << PatchContentType(p.type);
  }
  // Apply creates an object that does not exist yet.
  PatchOptions apply;
  apply.field_manager = "zx-test";
  auto applied = Run(
      cms.Patch("fresh", PatchType::Apply,
                R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"fresh"}})", apply));
  ASSERT_TRUE(applied.ok()) << applied.error().what();
  EXPECT_FALSE(Run(cms.Patch("fresh", PatchType::Apply, "{}", PatchOptions{})).ok());  // no manager

  DeleteOptions del;
  del.propagation_policy = "Background";
  ASSERT_TRUE(Run(cms.Delete("app", del)).ok());
  auto gone = Run(cms.Get("app"));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().what(), "configmaps \"app\" not found");

  // An outside name can never reach another path.
  auto bad = Run(cms.Get("../../secrets/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), zx::ErrorCode::kInvalidArgument);
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok());
  for (const auto& r : *requests) EXPECT_EQ(r.path.find("secrets"), std::string::npos) << r.path;
}

TEST_F(RestClientTest, PagesWithLimitAndContinueAndFiltersBySelectors) {
  std::string seed;
  for (int i = 0; i < 7; ++i)
    seed += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-" + std::to_string(i) +
            ", namespace: paging, labels: {tier: " + (i % 2 ? "odd" : "even") + "}}\n";
  ASSERT_TRUE(fake_->Seed(seed).ok());
  auto client = Client();
  auto cms = client->Resource(kConfigMaps).Namespace("paging");

  ListOptions page;
  page.limit = 3;
  auto first = Run(cms.List(page));
  ASSERT_TRUE(first.ok()) << first.error().what();
  EXPECT_EQ(first->at("items").as_array().size(), 3u);
  EXPECT_FALSE(Str(*first, {"metadata", "continue"}).empty());

  auto all = Run(cms.ListAll(page));
  ASSERT_TRUE(all.ok()) << all.error().what();
  EXPECT_EQ(all->at("items").as_array().size(), 7u);
  EXPECT_EQ(Str(*all, {"metadata", "continue"}), "");

  ListOptions odd;
  odd.label_selector = LabelSelector().Equals("tier", "odd").Build().value();
  auto odds = Run(cms.List(odd));
  ASSERT_TRUE(odds.ok());
  EXPECT_EQ(odds->at("items").as_array().size(), 3u);

  ListOptions by_name;
  by_name.field_selector = FieldSelector().Equals("metadata.name", "cm-4").Build();
  auto one = Run(cms.List(by_name));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->at("items").as_array().size(), 1u);

  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok());
  bool saw_selector = false;
  for (const auto& r : *requests)
    if (r.query == "fieldSelector=metadata.name%3Dcm-4") saw_selector = true;
  EXPECT_TRUE(saw_selector);
}

TEST_F(RestClientTest, ExpiredContinueTokenIsGone) {
  std::string seed;
  for (int i = 0; i < 4; ++i)
    seed += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: c" + std::to_string(i) +
            ", namespace: gone}\n";
  ASSERT_TRUE(fake_->Seed(seed).ok());
  zx::testing::FakeFault fault;
  fault.method = "GET";
  fault.path = "continue=";
  fault.status = 410;
  fault.reason = "Expired";
  ASSERT_TRUE(fake_->InjectFault(fault).ok());
  ListOptions page;
  page.limit = 2;
  auto all = Run(Client()->Resource(kConfigMaps).Namespace("gone").ListAll(page));
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(IsGone(all.error())) << all.error().reason();
}

TEST_F(RestClientTest, DiscoveryMapsKindsAndResources) {
  auto client = Client();
  Discovery discovery(client);
  auto version = Run(discovery.Version());
  ASSERT_TRUE(version.ok()) << version.error().what();
  EXPECT_EQ(version->major, "1");
  EXPECT_EQ(version->minor, "32");

  auto deploy = Run(discovery.ForResource("deploy"));
  ASSERT_TRUE(deploy.ok()) << deploy.error().what();
  EXPECT_EQ(deploy->gvr(), (GroupVersionResource{"apps", "v1", "deployments"}));
  EXPECT_TRUE(deploy->namespaced);
  auto node = Run(discovery.ForKind("", "", "Node"));
  ASSERT_TRUE(node.ok()) << node.error().what();
  EXPECT_FALSE(node->namespaced);
  EXPECT_EQ(node->name, "nodes");
  auto missing = Run(discovery.ForResource("frobnicators"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "the server doesn't have a resource type \"frobnicators\"");

  // Cached: a second lookup sends nothing.
  ASSERT_TRUE(fake_->ClearRequests().ok());
  ASSERT_TRUE(Run(discovery.ForResource("po")).ok());
  EXPECT_TRUE(fake_->Requests()->empty());
}

TEST_F(RestClientTest, RawPathsAndImpersonationHeaders) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  rc->impersonate.user = "jane";
  rc->impersonate.groups = {"devs", "ops"};
  rc->impersonate.extra["scopes.example/x"] = {"a"};
  auto client = Client(*rc);
  auto ns = Run(client->GetRaw("/api/v1/namespaces"));
  ASSERT_TRUE(ns.ok()) << ns.error().what();
  EXPECT_EQ(Str(*ns, {"kind"}), "NamespaceList");
  auto bad = Run(client->Raw(http::verb::get, "/api/v1/../../etc"));
  ASSERT_FALSE(bad.ok());
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok());
  ASSERT_FALSE(requests->empty());
  const auto& h = requests->back().headers;
  EXPECT_EQ(h.at("impersonate-user"), "jane");
  EXPECT_NE(h.at("impersonate-group").find("devs"), std::string::npos);
  EXPECT_EQ(h.count("impersonate-extra-scopes.example%2fx"), 1u) << [&] {
    std::string keys;
    for (const auto& [k, v] : h) keys += k + " ";
    return keys;
  }();
}

TEST_F(RestClientTest, RateLimiterSpacesRequests) {
  auto rc = Config();
  ASSERT_TRUE(rc.ok());
  rc->qps = 10;
  rc->burst = 1;
  auto client = Client(*rc);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Run(client->GetRaw("/version")).ok());
  // Three waits of at least 100 ms each: a lower bound the limiter guarantees.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

}  // namespace
}  // namespace zx::kube::testing
