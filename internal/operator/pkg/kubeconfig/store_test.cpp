/*
 * Checks the context store by itself, then together with kubeconfig files that change on disk. The
 * file tests load a config, keep the list of what was filed, and give that list to a watch task,
 * which uses it to tell its own contexts from those of other sources. Syncing is tested first by
 * direct calls and then through a running watcher. In both, a deleted file must leave its contexts
 * in the store.
 */
#include "pkg/kubeconfig/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/kubeconfig/watch.h"

namespace zephranox::kubeconfig {
namespace {

namespace fs = std::filesystem;

// The smallest context these tests can file. It has no custom name, so its store key is `name`. It
// is returned non-const so that a test can still change it before storing it.
std::shared_ptr<Context> Named(const std::string& name) {
  auto c = std::make_shared<Context>();
  c->Name = name;
  c->KubeContext = zx::kube::ContextEntry{};
  c->Cluster = zx::kube::Cluster{};
  c->Source = KubeConfig;
  return c;
}

TEST(ContextStore, ExpiryAndRemoval) {
  auto now = std::chrono::system_clock::now();
  auto clock_now = std::make_shared<std::chrono::system_clock::time_point>(now);
  // The store reads time through this shared value, so moving it forward expires entries without
  // sleeping. The lambda holds its own reference and keeps the value alive as long as the store
  // has the clock.
  auto store = NewContextStore(cache::Options{.clock = [clock_now] { return *clock_now; }});
  ASSERT_TRUE(store->AddContext(Named("a")).ok());
  ASSERT_TRUE(store->AddContextWithKeyAndTTL(Named("h"), "hu1", std::chrono::hours(24)).ok());
  EXPECT_EQ(store->GetContexts()->size(), 2u);
  *clock_now += std::chrono::hours(25);
  // The clock moved 25 hours against a TTL of 24, so hu1 is gone, while "a", filed without a TTL,
  // is the one context left.
  EXPECT_FALSE(store->GetContext("hu1").ok());
  EXPECT_EQ(store->GetContext("hu1").error().what(), "key not found");
  ASSERT_EQ(store->GetContexts()->size(), 1u);
  EXPECT_TRUE(store->RemoveContext("nosuch").ok());
  EXPECT_TRUE(store->RemoveContext("a").ok());
  EXPECT_TRUE(store->GetContexts()->empty());
}

class KubeconfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the whole file on each call, so leaving a name out removes that context. The contexts
  // list comes last in the text, which lets tests append further "- name:" entries to the end of
  // the file.
  std::string Write(const std::string& name, const std::vector<std::string>& contexts) {
    std::string text =
        "clusters:\n- name: c1\n  cluster: {server: 'https://10.0.0.1:6443'}\n"
        "users:\n- name: u1\n  user: {token: abc}\ncontexts:\n";
    for (const auto& c : contexts) text += "- name: " + c + "\n  context: {cluster: c1, user: u1}\n";
    std::ofstream((dir_ / name).string(), std::ios::trunc) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(KubeconfigFiles, LoadAndStoreFilesGoodContextsAndReportsBadOnes) {
  auto store = NewContextStore();
  std::string path = Write("config", {"a", "b"});
  std::ofstream(path, std::ios::app) << "- name: bad\n  context: {cluster: nope, user: u1}\n";
  // The bad entry names a cluster that is not in the file. The status reports it, yet a and b must
  // both be in the store.
  auto st = LoadAndStoreKubeConfigs(*store, path, KubeConfig);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what().rfind("error in context bad", 0), 0u) << st.error().what();
  EXPECT_EQ(store->GetContexts()->size(), 2u);
}

TEST_F(KubeconfigFiles, SyncRemovesOnlyItsOwnContexts) {
  auto store = NewContextStore();
  const std::string main = Write("main", {"dev", "stage"});
  const std::string other = Write("other", {"dev2"});
  std::vector<FiledContext> filed;
  ASSERT_TRUE(LoadAndStoreKubeConfigs(*store, main, KubeConfig, &filed).ok());
  // No list is collected for this load, so the main file's task has no record of dev2 and must
  // leave it alone.
  ASSERT_TRUE(LoadAndStoreKubeConfigs(*store, other, DynamicCluster).ok());
  // An upload or another file takes over "stage": the main file's sync must not remove it.
  auto foreign = std::make_shared<Context>(**store->GetContext("stage"));
  // Stored contexts are const, so the test alters a copy. The copy keeps its name and therefore
  // replaces the record under "stage".
  foreign->Source = DynamicCluster;
  ASSERT_TRUE(store->AddContext(foreign).ok());

  FileWatchTask task(store, main, KubeConfig, filed, std::chrono::hours(1));
  // This drops stage and adds new. Stage is in `filed`, but the store now holds a different record
  // under that key, so the sync must keep it.
  Write("main", {"dev", "new"});
  ASSERT_TRUE(task.SyncContexts().ok());
  EXPECT_TRUE(store->GetContext("new").ok());
  EXPECT_TRUE(store->GetContext("dev2").ok());
  ASSERT_TRUE(store->GetContext("stage").ok());
  EXPECT_EQ((*store->GetContext("stage"))->Source, DynamicCluster);

  Write("main", {"new"});
  ASSERT_TRUE(task.SyncContexts().ok());
  // dev still has the record the main file's load filed, so leaving it out of the file removes it.
  EXPECT_FALSE(store->GetContext("dev").ok());

  // A deleted file keeps its contexts.
  fs::remove(main);
  // A file that cannot be read is an error and not an empty list; otherwise one deletion would
  // clear the store.
  EXPECT_FALSE(task.SyncContexts().ok());
  EXPECT_TRUE(store->GetContext("new").ok());
}

TEST_F(KubeconfigFiles, WatchTaskFollowsTheFile) {
  auto store = NewContextStore();
  const std::string path = Write("config", {"a"});
  std::vector<FiledContext> filed;
  ASSERT_TRUE(LoadAndStoreKubeConfigs(*store, path, DynamicCluster, &filed).ok());
  auto task = LoadAndWatchFiles(store, path, DynamicCluster, filed, std::chrono::milliseconds(50));
  // Polls up to 200 times at 25 ms, about five seconds, and returns as soon as the condition
  // holds, so a slow machine does not fail the test and a fast one does not wait.
  auto eventually = [&](auto pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  // Appended context appears.
  std::ofstream(path, std::ios::app) << "- name: b\n  context: {cluster: c1, user: u1}\n";
  EXPECT_TRUE(eventually([&] { return store->GetContext("b").ok(); }));
  // Removed context disappears.
  Write("config", {"b"});
  EXPECT_TRUE(eventually([&] { return !store->GetContext("a").ok(); }));
  // A deleted file keeps its contexts; re-created, it is watched and loaded again.
  fs::remove(path);
  // Polling cannot show that nothing happens, as b is present from the start. The fixed wait, four
  // times the 50 ms given to the watcher, gives it time to notice the deletion.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(store->GetContext("b").ok());
  Write("config", {"b", "c"});
  // c is the proof that watching resumed; b was in the store all along and would show nothing.
  EXPECT_TRUE(eventually([&] { return store->GetContext("c").ok(); }));
}

}  // namespace
}  // namespace zephranox::kubeconfig
