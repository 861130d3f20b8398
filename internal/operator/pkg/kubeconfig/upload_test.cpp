// Uploaded kubeconfigs: saving, filing in the store, undoing a failed upload, the reload at start
// and the file routines the context routes share.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kubeconfig/store.h"
#include "pkg/kubeconfig/upload.h"
#include "test_files.h"
#include "zx/kube/kubeconfig.h"

namespace zephranox::kubeconfig {
namespace {

namespace fs = std::filesystem;
using zephranox::testing::WriteAll;

// Gives each name a cluster, a user and a context of its own: "a" yields cluster a-cl, user a-u
// with token tok-a, and context a pointing at both. Names go into the YAML unquoted, so they must
// be plain scalars.
std::string Kubeconfig(const std::vector<std::string>& contexts) {
  std::string y = "apiVersion: v1\nkind: Config\nclusters:\n";
  for (const auto& c : contexts)
    y += "- name: " + c + "-cl\n  cluster: {server: \"https://" + c + ".example:6443\"}\n";
  y += "users:\n";
  for (const auto& c : contexts) y += "- name: " + c + "-u\n  user: {token: tok-" + c + "}\n";
  // The contexts list has to stay last: FailedUploadLeavesNothingBehind appends another "- name:
  // ..." item to the finished text and relies on it being read as one more context.
  y += "contexts:\n";
  for (const auto& c : contexts)
    y += "- name: " + c + "\n  context: {cluster: " + c + "-cl, user: " + c + "-u}\n";
  return y;
}

// The store's keys as a set, so comparisons don't depend on the order GetContexts returns. A
// failed listing marks the test failed and gives an empty set; ASSERT can't be used here because
// it needs a void function.
std::set<std::string> Keys(const ContextStore& store) {
  std::set<std::string> out;
  auto all = store.GetContexts();
  EXPECT_TRUE(all.ok());
  if (all.ok())
    for (const auto& s : *all) out.insert(s.key);
  return out;
}

// Gives each test a home folder of its own under the temp directory. The process id and a random
// number in its name keep test processes running side by side apart.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    home_ = fs::temp_directory_path() /
            ("zx-kcu-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(home_);
    paths_ = zephranox::testing::PathsUnder(home_);
    // Spelled out by hand rather than taken from paths_, so it must stay the folder the code under
    // test writes to, or the checks on disk would look in the wrong place.
    uploads_ = home_ / ".zephranox" / "kubeconfig";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Names of the upload folders, in no particular order. The persistence file "config" lies in the
  // same directory and is left out because it is no directory. An uploads folder not yet created
  // counts as empty, where the iterator would throw.
  std::vector<std::string> UploadFolders() {
    std::vector<std::string> out;
    if (!fs::exists(uploads_)) return out;
    for (const auto& e : fs::directory_iterator(uploads_))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path home_;
  config::Paths paths_;
  fs::path uploads_;
};

TEST_F(UploadTest, UploadFilesPrefixedNamesAndReloadsThemAfterRestart) {
  auto store = NewContextStore();
  KubeconfigUploadResponse r =
      processKubeconfigContent(paths_, Kubeconfig({"a", "b"}), "team x", 0, *store);
  ASSERT_TRUE(r.Success) << r.Message;
  // The space in "team x" is written two ways: "team__x" in the store key, but "team_x" in the
  // folder name checked below.
  EXPECT_EQ(r.ContextsAdded, (std::vector<std::string>{"team__x-a", "team__x-b"}));
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(r.Message, "Added 2 context(s), saved to " + r.FilePath);
  auto folders = UploadFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0], std::regex("config_team_x_[0-9]{8}_[0-9]{6}")))
      << folders[0];
  EXPECT_EQ(r.FilePath, (uploads_ / folders[0] / "config").string());
  struct stat st {};
  ASSERT_EQ(::stat(uploads_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((uploads_ / folders[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Keys(*store), (std::set<std::string>{"team__x-a", "team__x-b"}));
  // The record remembers its file and its own name there.
  auto a = store->GetContext("team__x-a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->OriginFile, r.FilePath);
  EXPECT_EQ((*a)->OriginalName, "a");
  EXPECT_EQ((*a)->Source, DynamicCluster);
  // Merged into the persistence file.
  auto persisted = zx::kube::LoadKubeconfigFile((uploads_ / "config").string());
  ASSERT_TRUE(persisted.ok());
  EXPECT_EQ(persisted->contexts.size(), 2u);

  // A second, empty store stands in for the restarted process, so whatever it holds after the load
  // came from disk.
  auto restarted = NewContextStore();
  ASSERT_TRUE(LoadUploadedKubeconfigs(paths_, *restarted).ok());
  // The source comes back as given, from the "source" file beside the upload.
  EXPECT_EQ(Keys(*restarted), (std::set<std::string>{"team__x-a", "team__x-b"}));
  auto reloaded = restarted->GetContext("team__x-a");
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ((*reloaded)->OriginFile, r.FilePath);  // the upload's file, not the persistence file
  EXPECT_EQ((*reloaded)->OriginalName, "a");
}

TEST_F(UploadTest, TtlGivesAnExpiryAndZeroOrNegativeNone) {
  // The store reads this clock by reference, so it is declared before the store and outlives it.
  // Tests move time by adding seconds instead of sleeping.
  std::atomic<int64_t> now_s{1'000'000};
  cache::Options options;
  options.clock = [&now_s] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load()));
  };
  auto store = NewContextStore(options);
  ASSERT_TRUE(processKubeconfigContent(paths_, Kubeconfig({"t"}), "two", 2, *store).Success);
  ASSERT_TRUE(processKubeconfigContent(paths_, Kubeconfig({"z"}), "zero", 0, *store).Success);
  ASSERT_TRUE(processKubeconfigContent(paths_, Kubeconfig({"n"}), "neg", -3, *store).Success);
  // Two hours are 7200 seconds, so "two-t" expires at 1,007,200. This step reaches 1,007,199,
  // where it is still listed; the next reaches 1,007,201, where it is gone. The exact second of
  // expiry is not tested.
  now_s += 2 * 3600 - 1;
  EXPECT_EQ(Keys(*store), (std::set<std::string>{"two-t", "zero-z", "neg-n"}));
  now_s += 2;
  EXPECT_EQ(Keys(*store), (std::set<std::string>{"zero-z", "neg-n"}));
}

TEST_F(UploadTest, FailedUploadLeavesNothingBehind) {
  auto store = NewContextStore();
  // Valid YAML whose one context names a cluster that doesn't exist, so it gets past parsing and
  // fails as a single context.
  const std::string broken =
      "clusters: []\nusers:\n- name: u\n  user: {token: x}\ncontexts:\n- name: lost\n"
      "  context: {cluster: missing, user: u}\n";
  KubeconfigUploadResponse r = processKubeconfigContent(paths_, broken, "src", 0, *store);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "Failed to add any contexts");
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].rfind("Context 'lost': ", 0), 0u) << r.Errors[0];
  EXPECT_TRUE(UploadFolders().empty());
  EXPECT_FALSE(fs::exists(uploads_ / "config"));  // never merged, so never reloaded

  // This text fails earlier, at parsing, so the error is in Message as a failure to save, not in
  // Errors under a context's name.
  KubeconfigUploadResponse bad =
      processKubeconfigContent(paths_, "clusters: [unclosed", "src", 0, *store);
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(bad.Message.rfind("Failed to save kubeconfig file: failed to parse kubeconfig: ", 0),
            0u)
      << bad.Message;
  EXPECT_TRUE(UploadFolders().empty());

  // No contexts and no errors: nothing added, and nothing kept either.
  KubeconfigUploadResponse empty =
      processKubeconfigContent(paths_, "contexts: []\n", "none", 0, *store);
  // Success depends on at least one context having been added, not on the absence of errors.
  EXPECT_FALSE(empty.Success);
  EXPECT_EQ(empty.Message, "Added 0 context(s), saved to " + empty.FilePath);
  EXPECT_TRUE(UploadFolders().empty());

  // One good and one broken context: added with an error, and merged.
  KubeconfigUploadResponse mixed = processKubeconfigContent(
      paths_, Kubeconfig({"ok"}) + broken.substr(broken.find("- name: lost")), "mix", 0, *store);
  EXPECT_TRUE(mixed.Success) << mixed.Message;
  EXPECT_EQ(mixed.Message, "Added 1 context(s), saved to " + mixed.FilePath + " with 1 error(s)");
  EXPECT_TRUE(fs::exists(uploads_ / "config"));
  // The store is shared by all four uploads of this test, so this also shows that the three failed
  // ones left no key in it.
  EXPECT_EQ(Keys(*store), (std::set<std::string>{"mix-ok"}));
}

TEST_F(UploadTest, SixteenConcurrentUploadsLoseNoEntry) {
  auto store = NewContextStore();
  std::vector<std::thread> uploads;
  // The loop index is captured by value, as it changes while the threads run; the store is
  // captured by reference, which the joins below make valid.
  for (int i = 0; i < 16; ++i) {
    uploads.emplace_back([this, &store, i] {
      const std::string name = "c" + std::to_string(i);
      // One source name: uploads within one second each get a folder of their own.
      EXPECT_TRUE(processKubeconfigContent(paths_, Kubeconfig({name}), "same", 0, *store).Success);
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_EQ(Keys(*store).size(), 16u);
  auto persisted = zx::kube::LoadKubeconfigFile((uploads_ / "config").string());
  ASSERT_TRUE(persisted.ok());
  EXPECT_EQ(persisted->contexts.size(), 16u);
  // Sixteen contexts across sixteen folders: an upload that overwrote another's folder would lower
  // both numbers.
  size_t in_folders = 0;
  for (const auto& f : UploadFolders()) {
    auto cfg = zx::kube::LoadKubeconfigFile((uploads_ / f / "config").string());
    ASSERT_TRUE(cfg.ok()) << f;
    in_folders += cfg->contexts.size();
  }
  EXPECT_EQ(in_folders, 16u);
  EXPECT_EQ(UploadFolders().size(), 16u);
}

TEST_F(UploadTest, FileRoutines) {
  EXPECT_EQ(cleanFileName("a/b:c*d"), "a_b_c_d");
  // Seven replaced characters give seven underscores; runs are not collapsed into one.
  EXPECT_EQ(cleanFileName(" \\?\"<>|x"), "_______x");

  const fs::path file = home_ / "kc.yaml";
  WriteAll(file, Kubeconfig({"dev", "ops-prod"}));
  // "x-dev" matches because "dev" follows its first dash, and "prod" because it follows the first
  // dash of "ops-prod". "ops" is only the part before a dash, which doesn't count.
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"dev", true}, {"x-dev", true}, {"prod", true}, {"ops-prod", true}, {"ops", false}})
    EXPECT_EQ(contextExistsInFile(file.string(), name), want) << name;
  EXPECT_FALSE(contextExistsInFile((home_ / "absent").string(), "dev"));

  // Has to run before the uploads folder is created below.
  EXPECT_EQ(findDynamicClusterKubeconfigPath(paths_, "dev"), "");  // no uploads folder
  fs::create_directories(uploads_);
  WriteAll(uploads_ / "config", Kubeconfig({"only"}));
  EXPECT_EQ(findDynamicClusterKubeconfigPath(paths_, "only"), (uploads_ / "config").string());

  // Only "good" counts: "notes.txt" is passed over without an error, and the context in "sub"
  // would raise the count to 3 if the scan went into sub-folders.
  const fs::path folder = home_ / "scan";
  fs::create_directories(folder / "sub");
  WriteAll(folder / "good", Kubeconfig({"a", "b"}));
  WriteAll(folder / "notes.txt", "hello");
  WriteAll(folder / "sub" / "config", Kubeconfig({"c"}));
  FolderScan scan = scanFolderForKubeconfigs(folder.string());
  EXPECT_EQ(scan.validFiles, (std::vector<std::string>{(folder / "good").string()}));
  EXPECT_EQ(scan.contextCount, 2);
  EXPECT_TRUE(scan.errors.empty());
}

}  // namespace
}  // namespace zephranox::kubeconfig
