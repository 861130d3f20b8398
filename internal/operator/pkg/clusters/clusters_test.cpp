/*
 * Checks a registry that hands out one set of informers for a kubeconfig context. The fixture
 * starts a fake API server holding one pod, writes a kubeconfig for it into a temporary folder and
 * loads that into a context store; each test then builds its own registry over the store. Refiling
 * the kubeconfig or removing the context changes the record under a live registry, and the test
 * looks at which sets are kept, renewed, closed or refused. Equal pointers stand for sharing.
 * Informers fill in the background, so their stores are read after WaitForSync or inside a poll.
 */
#include "pkg/clusters/clusters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "zx/testing/fake_apiserver.h"

namespace zephranox::clusters {
namespace {

namespace fs = std::filesystem;
using zx::testing::FakeApiServer;
using zx::testing::KubeconfigOptions;

const zx::kube::GroupVersionResource kPods{"", "v1", "pods"};

// Calls the predicate about every 20 ms until it holds or the limit passes. The last call after
// the loop catches a change that arrived during the final sleep, and means the predicate runs at
// least once even with a limit of zero.
template <typename Pred>
bool PollFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class ClustersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeApiServer::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
    ASSERT_TRUE(fake_
                    ->Seed("apiVersion: v1\nkind: Pod\nmetadata: {name: web, namespace: default}\n"
                           "spec: {containers: [{name: c, image: nginx}]}\n")
                    .ok());
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "clusters-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    store_ = kubeconfig::NewContextStore();
    // File uses the server, the folder and the store, so it must come after all three are set.
    File(KubeconfigOptions{});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Files the fake's context under "fake" from a kubeconfig written with `options`.
  void File(KubeconfigOptions options) {
    // The path is the same on each call, so a second call overwrites the file and reloads the
    // context under the same key.
    auto path = fake_->WriteKubeconfig(dir_ / "config", options);
    ASSERT_TRUE(path.ok()) << path.error().what();
    ASSERT_TRUE(
        kubeconfig::LoadAndStoreKubeConfigs(*store_, path->string(), kubeconfig::KubeConfig).ok());
  }

  std::unique_ptr<FakeApiServer> fake_;
  fs::path dir_;
  std::shared_ptr<kubeconfig::ContextStore> store_;
};

TEST_F(ClustersTest, InformersAreSharedBySpecAndMetadataOnlyKeepsNoSpec) {
  Clusters clusters(store_);
  auto set = clusters.For("fake");
  ASSERT_TRUE(set.ok()) << set.error().what();
  auto again = clusters.For("fake");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(set->get(), again->get()) << "one set per context";

  auto all = (*set)->Informer({kPods});
  auto same = (*set)->Informer({kPods});
  auto in_default = (*set)->Informer({kPods, "default"});
  // Differs from the first request only in the last value, which asks for metadata alone; that is
  // enough to need an informer of its own.
  auto names = (*set)->Informer({kPods, "", "", true});
  ASSERT_TRUE(all.ok() && same.ok() && in_default.ok() && names.ok());
  EXPECT_EQ(all->get(), same->get());
  EXPECT_NE(all->get(), in_default->get());
  EXPECT_NE(all->get(), names->get());
  // Four requests make three informers: the first two have equal specs and share one, while the
  // namespace and the metadata-only form add one each.
  EXPECT_EQ((*set)->InformerCount(), 3u);

  ASSERT_TRUE((*all)->WaitForSync(std::chrono::seconds(20)));
  ASSERT_TRUE((*names)->WaitForSync(std::chrono::seconds(20)));
  auto full = (*all)->store().Get("default/web");
  auto meta = (*names)->store().Get("default/web");
  ASSERT_TRUE(full && meta);
  EXPECT_TRUE(full->contains("spec"));
  EXPECT_FALSE(meta->contains("spec"));
  EXPECT_EQ(meta->at("metadata").at("name"), "web");

  // A change reaches both forms.
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: v1\nkind: Pod\nmetadata: {name: api, namespace: default}\n"
                         "spec: {containers: [{name: c, image: nginx}]}\n")
                  .ok());
  // The new pod reaches the informers some time after Seed returns, so both stores are polled
  // rather than read once.
  EXPECT_TRUE(PollFor([&] { return (*names)->store().Get("default/api") != nullptr; }));
  EXPECT_TRUE(PollFor([&] { return (*all)->store().Get("default/api") != nullptr; }));
}

TEST_F(ClustersTest, AChangedRecordRenewsTheSetAndALeavingContextClosesIt) {
  // An hour between sweeps is far longer than the test, so the later closing of the removed
  // context can be tied to the explicit Sweep call.
  Clusters clusters(store_, {.sweep_interval = std::chrono::hours(1)});
  auto first = clusters.For("fake");
  ASSERT_TRUE(first.ok()) << first.error().what();
  auto informer = (*first)->Informer({kPods});
  ASSERT_TRUE(informer.ok());

  // The same record filed again keeps the set.
  File(KubeconfigOptions{});
  EXPECT_EQ(clusters.For("fake")->get(), first->get());

  // Another namespace (or user, or cluster): a new set, the old one closed with its informers
  // stopped.
  File(KubeconfigOptions{.ns = "kube-system"});
  auto renewed = clusters.For("fake");
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(renewed->get(), first->get());
  // Both contexts belong to the key "fake", but only the one behind the current set finds a set;
  // the replaced one gives null.
  EXPECT_EQ(clusters.MadeFrom("fake", (*renewed)->context()), *renewed);
  EXPECT_EQ(clusters.MadeFrom("fake", (*first)->context()), nullptr) << "a replaced record";
  EXPECT_TRUE((*first)->closed());
  EXPECT_TRUE((*informer)->stopped());
  // A caller still holding the old set gets an error from it instead of a fresh informer on a
  // closed set.
  EXPECT_FALSE((*first)->Informer({kPods}).ok());

  auto pods = (*renewed)->Informer({kPods});
  ASSERT_TRUE(pods.ok());
  ASSERT_TRUE((*pods)->WaitForSync(std::chrono::seconds(20)));

  // The context leaves the store: the sweep closes its set.
  ASSERT_TRUE(store_->RemoveContext("fake").ok());
  clusters.Sweep();
  EXPECT_TRUE((*renewed)->closed());
  EXPECT_TRUE((*pods)->stopped());
  EXPECT_FALSE(clusters.For("fake").ok());
}

TEST_F(ClustersTest, UnknownKeyAndStoppedRegistryFail) {
  Clusters clusters(store_);
  auto unknown = clusters.For("nosuch");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().what(), "key not found");
  auto set = clusters.For("fake");
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE((*set)->Informer({kPods}).ok());
  clusters.Stop();
  EXPECT_TRUE((*set)->closed());
  // The record for "fake" is still in the store, so this failure comes from the stopped registry
  // and not from a missing key.
  EXPECT_FALSE(clusters.For("fake").ok());
  clusters.Stop();  // idempotent
}

}  // namespace
}  // namespace zephranox::clusters
