// The analyser and the index query: texts to terms, and which documents a query finds.
#include "pkg/searchindex/analyzer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/searchindex/index.h"
#include "pkg/searchindex/indexer.h"

namespace zephranox::searchindex {
namespace {

using Terms = std::vector<std::string>;

TEST(Analyze, KubernetesTexts) {
  struct Case {
    std::string text;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"kube-system", {"kube", "system"}},
      {"web-1", {"web", "1"}},
      {"app.kubernetes.io/name", {"app.kubernetes.io", "name"}},
      {"my_app", {"my_app"}},
      {"v1.25 1.25", {"v1.25", "1.25"}},
      {"The Nginx of THE web", {"nginx", "web"}},
      {"system:controller:x", {"system:controller:x"}},
      {"a.-b..c", {"b", "c"}},
      {"  \"quoted\" OR NEAR(x) *", {"quoted", "near", "x"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Analyze(c.text), c.terms) << c.text;
}

TEST(Analyze, TheWordBeingTypedKeepsItsLastStopWord) {
  const std::vector<std::pair<std::string, Terms>> cases = {
      {"in", {"in"}},
      {"My", {"my"}},
      {"the-over", {"over"}},
      {"over-the", {"the"}},
      {"web-no", {"web", "no"}},
      {"*", {}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(AnalyzeTyped(text), terms) << text;
}

class IndexQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zx-index-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto index = Index::Open(dir_.string(), true);
    ASSERT_TRUE(index.ok()) << index.error().message();
    index_ = *index;
    auto doc = [](std::string ns, std::string type, std::string name,
                  std::map<std::string, std::string> labels = {}) {
      ResourceDocument d;
      d.Namespace = ns;
      d.ResourceType = type;
      d.Name = name;
      d.Namespaced = !ns.empty();
      d.Version = "v1";
      d.Labels = std::move(labels);
      d.ID = ns.empty() ? type + ":" + name : ns + ":" + type + ":" + name;
      return IndexOp{IndexOp::Kind::kPut, {}, d};
    };
    ASSERT_TRUE(
        index_
            ->Apply({doc("default", "pods", "nginx-web", {{"app", "web"}}),
                     doc("kube-system", "pods", "coredns-1", {{"k8s-app", "kube-dns"}}),
                     doc("default", "services", "nginx"),
                     doc("", "clusterroles", "system:controller:x"), doc("", "nodes", "node-a")})
            .ok());
  }
  void TearDown() override {
    index_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Names(search::SearchOptions o) {
    auto hits = index_->Search(BuildQuery(o));
    EXPECT_TRUE(hits.ok()) << hits.error().message();
    std::vector<std::string> out;
    if (hits.ok())
      for (const auto& h : *hits)
        out.push_back(h.Namespace + "/" + h.ResourceType + "/" + h.ResourceName);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::filesystem::path dir_;
  std::shared_ptr<Index> index_;
};

TEST_F(IndexQueryTest, WordsFiltersAndHostileText) {
  struct Case {
    std::string name;
    search::SearchOptions opts;
    Terms hits;
  };
  const std::vector<Case> cases = {
      {"both words", {.Query = "nginx web"}, {"default/pods/nginx-web"}},
      {"case", {.Query = "NGINX"}, {"default/pods/nginx-web", "default/services/nginx"}},
      {"label value", {.Query = "kube-dns"}, {"kube-system/pods/coredns-1"}},
      {"stop word dropped",
       {.Query = "the nginx"},
       {"default/pods/nginx-web", "default/services/nginx"}},
      {"namespace keyword",
       {.Query = "", .Namespaces = {"kube-system"}},
       {"kube-system/pods/coredns-1"}},
      {"type without case", {.Query = "nginx", .ResourceType = "Pods"}, {"default/pods/nginx-web"}},
      {"colon name from the document",
       {.Query = "system:controller:x"},
       {"/clusterroles/system:controller:x"}},
      {"cluster-scoped", {.Query = "node-a"}, {"/nodes/node-a"}},
      {"quotes", {.Query = "\"nginx\" \"\""}, {"default/pods/nginx-web", "default/services/nginx"}},
      {"OR is a word", {.Query = "nginx OR coredns"}, {}},
      // Operators are words: "near(nginx" matches near or nginx, "*" analyses to nothing.
      {"NEAR and star", {.Query = "NEAR(nginx web) *"}, {"default/pods/nginx-web"}},
      {"column name", {.Query = "namespace:default"}, {}},
      {"hostile namespace", {.Query = "", .Namespaces = {"\" OR x", "a b"}}, {}},
      {"hostile type", {.Query = "", .ResourceType = "pods\" OR \"nodes"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.opts), c.hits) << c.name;
}

TEST_F(IndexQueryTest, LastChangeOfAnIdWinsAndEmptyQueryLimits) {
  ResourceDocument d;
  d.ID = "default:pods:tmp";
  d.Namespace = "default";
  d.ResourceType = "pods";
  d.Name = "tmp";
  ASSERT_TRUE(
      index_->Apply({{IndexOp::Kind::kPut, {}, d}, {IndexOp::Kind::kDelete, d.ID, {}}}).ok());
  EXPECT_EQ(Names({.Query = "tmp"}), Terms{});
  EXPECT_EQ(*index_->DocCount(), 5u);
  EXPECT_EQ(Names({.Query = "", .Limit = 2}).size(), 2u);
  EXPECT_EQ(Names({.Query = ""}).size(), 5u);
}

TEST_F(IndexQueryTest, ARebuildRemovesOnlyWhatItsTypesAndNamespacesDidNotSee) {
  auto gen = index_->BeginGeneration();
  ASSERT_TRUE(gen.ok());
  ResourceDocument seen;
  seen.ID = "default:pods:nginx-web";
  seen.Namespace = "default";
  seen.ResourceType = "pods";
  seen.Name = "nginx-web";
  seen.Namespaced = true;
  ASSERT_TRUE(index_->Apply({{IndexOp::Kind::kPut, {}, seen}}, *gen).ok());
  // Pods of "default" only: the kube-system pod, the service and the nodes stay.
  auto removed = index_->RemoveUnseen(*gen, {"pods"}, {"default"});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  removed = index_->RemoveUnseen(*gen, {"pods", "nodes"}, {});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(Names({.Query = ""}), (Terms{"/clusterroles/system:controller:x",
                                         "default/pods/nginx-web", "default/services/nginx"}));
}

TEST_F(IndexQueryTest, ARebuildForgetsWhereTheWatchesStopped) {
  ASSERT_TRUE(index_->Apply({}, 0, {{"pods", "812"}, {"configmaps", "799"}}).ok());
  ASSERT_EQ(index_->ResumeVersions()->size(), 2u);
  ASSERT_TRUE(index_->BeginGeneration().ok());
  EXPECT_TRUE(index_->ResumeVersions()->empty());
  // The documents stay until the rebuild's end removes what it did not see.
  EXPECT_EQ(*index_->DocCount(), 5u);
}

TEST_F(IndexQueryTest, AnotherClusterUnderTheSameNameForgetsWhereTheWatchesStopped) {
  // A new index records the cluster it follows.
  EXPECT_EQ(*index_->AdoptClusterIdentity("uid-a"), false);
  ASSERT_TRUE(index_->Apply({}, 0, {{"pods", "812"}}).ok());
  EXPECT_EQ(*index_->AdoptClusterIdentity("uid-a"), false);
  EXPECT_EQ(index_->ResumeVersions()->size(), 1u);
  // A cluster that does not say (no right to read kube-system) changes nothing.
  EXPECT_EQ(*index_->AdoptClusterIdentity(""), false);
  EXPECT_EQ(index_->ResumeVersions()->size(), 1u);
  // Made anew: the versions stored are another cluster's.
  EXPECT_EQ(*index_->AdoptClusterIdentity("uid-b"), true);
  EXPECT_TRUE(index_->ResumeVersions()->empty());
  // Kept across a reopen.
  index_.reset();
  auto reopened = Index::Open(dir_.string(), false);
  ASSERT_TRUE(reopened.ok());
  index_ = *reopened;
  ASSERT_TRUE(index_->Apply({}, 0, {{"pods", "20"}}).ok());
  EXPECT_EQ(*index_->AdoptClusterIdentity("uid-b"), false);
  // An index with stored versions and no cluster recorded (made before the check): taken for
  // another cluster's past.
  const auto older = dir_.string() + "-older";
  auto other = Index::Open(older, true);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->Apply({}, 0, {{"pods", "812"}}).ok());
  EXPECT_EQ(*(*other)->AdoptClusterIdentity("uid-a"), true);
  EXPECT_TRUE((*other)->ResumeVersions()->empty());
  other->reset();
  std::filesystem::remove_all(older);
}

TEST_F(IndexQueryTest, AnIndexMadeBeforeNamesWereLookedUpInsideGetsThem) {
  index_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "index.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE names;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto reopened = Index::Open(dir_.string(), false);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  index_ = *reopened;
  EXPECT_EQ(Names({.Query = "dns"}), Terms{"kube-system/pods/coredns-1"});
  EXPECT_EQ(Names({.Query = "ginx"}), (Terms{"default/pods/nginx-web", "default/services/nginx"}));
}

// A ReplicaSet's pods: one prefix, random suffixes, and a few more documents that share words.
class RankingTest : public IndexQueryTest {
 protected:
  void SetUp() override {
    IndexQueryTest::SetUp();
    std::mt19937 rng(54);
    const std::string alphabet = "bcdfghjklmnpqrstvwxz2456789";
    std::vector<IndexOp> ops;
    auto put = [&](std::string ns, std::string type, std::string name,
                   std::map<std::string, std::string> labels) {
      ResourceDocument d;
      d.Namespace = ns;
      d.ResourceType = type;
      d.Name = name;
      d.Namespaced = true;
      d.Version = "v1";
      d.Labels = std::move(labels);
      d.ID = ns + ":" + type + ":" + name;
      ops.push_back(IndexOp{IndexOp::Kind::kPut, {}, d});
    };
    put("shop", "deployments", "checkout", {{"app", "checkout"}});
    put("shop", "replicasets", "checkout-5d8f7c9b6", {{"app", "checkout"}});
    put("shop", "services", "checkout-ingress", {{"app", "checkout"}});
    for (int i = 0; i < 30; ++i) {
      std::string suffix;
      for (int k = 0; k < 5; ++k) suffix += alphabet[rng() % alphabet.size()];
      pods_.push_back("checkout-5d8f7c9b6-" + suffix);
      put("shop", "pods", pods_.back(), {{"app", "checkout"}, {"pod-template-hash", "5d8f7c9b6"}});
      // The Events a kubelet writes about the pod: short documents that bm25 favours.
      for (int e = 0; e < 5; ++e) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()) << 20);
        put("shop", "events", pods_.back() + "." + hex, {});
      }
    }
    ASSERT_TRUE(index_->Apply(ops).ok());
  }
  // The hits' names in their order.
  std::vector<std::string> Ordered(search::SearchOptions o) {
    auto hits = index_->Search(BuildQuery(o));
    EXPECT_TRUE(hits.ok()) << hits.error().message();
    std::vector<std::string> out;
    if (hits.ok())
      for (const auto& h : *hits) out.push_back(h.ResourceName);
    return out;
  }
  std::vector<std::string> pods_;
};

TEST_F(RankingTest, TheTypedNameComesFirst) {
  // Every pod's name: the spotlight asks for 5 hits.
  for (const auto& name : pods_) {
    auto hits = Ordered({.Query = name, .Limit = 5});
    ASSERT_FALSE(hits.empty()) << name;
    EXPECT_EQ(hits[0], name);
  }
  // Typed in capitals, or with blanks around it.
  EXPECT_EQ(Ordered({.Query = "  " + pods_[3] + " ", .Limit = 5})[0], pods_[3]);
  EXPECT_EQ(Ordered({.Query = "CHECKOUT", .Limit = 5})[0], "checkout");
  // The exact name in another type or namespace than the filters ask for is not a hit.
  EXPECT_EQ(Ordered({.Query = "checkout", .Limit = 5, .ResourceType = "pods"}).size(), 5u);
  EXPECT_NE(Ordered({.Query = "checkout", .Limit = 5, .ResourceType = "pods"})[0], "checkout");
}

// What a user types, one key at a time: from the first character on which only that pod's name
// begins so (when `kubectl get pods | grep` shows just it), the pod leads its Events.
TEST_F(RankingTest, WhileTypingThePodLeadsItsEvents) {
  for (const auto& name : pods_) {
    for (std::size_t n = 1; n <= name.size(); ++n) {
      const std::string typed = name.substr(0, n);
      const auto others = std::count_if(
          pods_.begin(), pods_.end(), [&](const std::string& p) { return p.rfind(typed, 0) == 0; });
      auto hits = Ordered({.Query = typed, .Limit = 5});
      ASSERT_FALSE(hits.empty()) << typed;
      if (others == 1) {
        EXPECT_EQ(hits[0], name) << typed;
      } else {
        // Shared by several pods: the objects (the deployment, the ReplicaSet, the pods) before
        // any Event.
        const auto event = std::find_if(hits.begin(), hits.end(), [](const std::string& h) {
          return h.find('.') != std::string::npos;
        });
        EXPECT_GE(event - hits.begin(), std::min<std::ptrdiff_t>(others, 5)) << typed;
      }
    }
  }
}

TEST_F(RankingTest, ThePodByItsSuffixNamespaceOrWordsOfItsName) {
  const std::string pod = pods_[11];
  const std::string suffix = pod.substr(pod.size() - 5);
  // The shortest start of the name that no other pod's name has.
  std::string unique = pod;
  for (std::size_t n = 1; n < pod.size(); ++n)
    if (std::count_if(pods_.begin(), pods_.end(), [&](const std::string& p) {
          return p.rfind(pod.substr(0, n), 0) == 0;
        }) == 1) {
      unique = pod.substr(0, n);
      break;
    }
  const std::vector<std::string> queries = {
      suffix,                 // a word inside the name
      suffix.substr(0, 3),    // the start of that word
      "checkout " + suffix,   // words of the name
      "5d8f7c9b6 " + suffix,  // words that do not begin it
      "shop " + pod,          // the namespace first ...
      pod + " shop",          // ... or after
      pod + " sh",            // ... while it is typed
      "shop/" + pod,          // namespace/name
      "shop/" + unique,       // ... while the name is typed
      "SHOP/" + unique,       // ... in capitals
      unique + " shop",
  };
  for (const auto& q : queries) {
    auto hits = Ordered({.Query = q, .Limit = 5});
    ASSERT_FALSE(hits.empty()) << q;
    EXPECT_EQ(hits[0], pod) << q;
  }
}

TEST_F(RankingTest, NamesThatBeginWithStopWordsOrHoldTheWord) {
  std::vector<IndexOp> ops;
  for (const std::string name : {"my-app", "it-tools", "the-store", "all-in-one", "coredns"}) {
    ResourceDocument d;
    d.Namespace = "tools";
    d.ResourceType = "deployments";
    d.Name = name;
    d.Namespaced = true;
    d.ID = "tools:deployments:" + name;
    ops.push_back({IndexOp::Kind::kPut, {}, d});
  }
  ResourceDocument dns;
  dns.Namespace = "kube-system";
  dns.ResourceType = "pods";
  dns.Name = "coredns-7db6d8ff4d-x2x9q";
  dns.Namespaced = true;
  dns.ID = "kube-system:pods:" + dns.Name;
  ops.push_back({IndexOp::Kind::kPut, {}, dns});
  ASSERT_TRUE(index_->Apply(ops).ok());
  for (const std::string name : {"my-app", "it-tools", "the-store", "all-in-one"})
    for (std::size_t n = 1; n <= name.size(); ++n) {
      const std::string typed = name.substr(0, n);
      auto hits = Ordered({.Query = typed, .Limit = 5});
      EXPECT_NE(std::find(hits.begin(), hits.end(), name), hits.end()) << typed;
      if (n >= 4) {
        EXPECT_EQ(hits.empty() ? "" : hits[0], name) << typed;
      }
    }
  // Inside a name, shorter names first; the filters hold for names too.
  EXPECT_EQ(Ordered({.Query = "dns", .Limit = 5}),
            (std::vector<std::string>{"coredns", "coredns-1", "coredns-7db6d8ff4d-x2x9q"}));
  EXPECT_EQ(Ordered({.Query = "dns", .Limit = 5, .ResourceType = "pods"}),
            (std::vector<std::string>{"coredns-1", "coredns-7db6d8ff4d-x2x9q"}));
  EXPECT_EQ(Ordered({.Query = "dns", .Limit = 5, .Namespaces = {"tools"}}),
            (std::vector<std::string>{"coredns"}));
}

TEST_F(RankingTest, EveryTermBeforeSomeTerms) {
  // "checkout-ingress" holds both terms; the pods hold only "checkout" (and "ingress" a prefix of
  // nothing else): it leads although it is not the exact text typed.
  auto hits = Ordered({.Query = "checkout-ingr", .Limit = 5});
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0], "checkout-ingress");
  // Two words: the document with both comes before those with one of each word's terms.
  hits = Ordered({.Query = "5d8f7c9b6 " + pods_[7].substr(pods_[7].size() - 5), .Limit = 3});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0], pods_[7]);
  // A word that matches most of the index still answers the limit.
  EXPECT_EQ(Ordered({.Query = "c", .Limit = 5}).size(), 5u);
}

TEST_F(RankingTest, TheWordBeingTypedMayStartWithAStopWord) {
  // "in", "over" and "my" are stop words on their own, but the start of the name being typed.
  ResourceDocument d;
  d.Namespace = "ingress-nginx";
  d.ResourceType = "pods";
  d.Name = "overseer-my-app";
  d.Namespaced = true;
  d.ID = "ingress-nginx:pods:overseer-my-app";
  ASSERT_TRUE(index_->Apply({{IndexOp::Kind::kPut, {}, d}}).ok());
  for (const std::string q : {"in", "ingr", "over", "overseer my", "ingress-nginx ov"}) {
    auto hits = Ordered({.Query = q});
    EXPECT_NE(std::find(hits.begin(), hits.end(), "overseer-my-app"), hits.end()) << q;
  }
  // An earlier word is whole: a stop word there is dropped, not taken as a prefix.
  EXPECT_EQ(Ordered({.Query = "in overseer"}), std::vector<std::string>{"overseer-my-app"});
}

}  // namespace
}  // namespace zephranox::searchindex
