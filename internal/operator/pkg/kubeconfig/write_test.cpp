// Kubeconfig file writes: merging an upload into a folder's file, removing and renaming one
// context, concurrent writers and a writer killed half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "pkg/kubeconfig/write.h"
#include "test_files.h"
#include "zx/kube/kubeconfig.h"

namespace zephranox::kubeconfig {
namespace {

namespace fs = std::filesystem;
using zephranox::testing::ModeOf;
using zephranox::testing::ReadAll;
using zephranox::testing::WriteAll;
using TempDir = zephranox::testing::TempFolder;
using zx::kube::Kubeconfig;
namespace json = boost::json;

// Lists the names directly inside `dir`, dot files included. The tests compare the whole set, so a
// lock or temporary left behind fails them without being named.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a parse
// failure the caller goes on with an empty config.
Kubeconfig Parse(const std::string& yaml) {
  auto parsed = zx::kube::ParseKubeconfig(yaml);
  EXPECT_TRUE(parsed.ok()) << parsed.error().what();
  return parsed.ok() ? *parsed : Kubeconfig{};
}

// Two contexts sharing cluster "shared", one with a cluster and user of its own.
const char* kThree = R"(apiVersion: v1
kind: Config
current-context: a
clusters:
- name: shared
  cluster: {server: "https://shared:6443"}
- name: solo
  cluster: {server: "https://solo:6443"}
users:
- name: u1
  user: {token: t1}
- name: u2
  user: {token: t2}
contexts:
- name: a
  context: {cluster: shared, user: u1}
- name: b
  context: {cluster: shared, user: u1}
- name: c
  context: {cluster: solo, user: u2}
)";

// For "dev" this gives cluster "dev-cl", user "dev-u" and context "dev", with no current context.
// The certificate path is relative on purpose, so that the merge test can see it resolved.
Kubeconfig OneContext(const std::string& name, const std::string& server) {
  return Parse("clusters:\n- name: " + name + "-cl\n  cluster: {server: \"" + server +
               "\", certificate-authority: ca.pem}\nusers:\n- name: " + name +
               "-u\n  user: {token: x}\ncontexts:\n- name: " + name +
               "\n  context: {cluster: " + name + "-cl, user: " + name + "-u}\n");
}

// Two folder levels are missing and have to be created. With no file to merge into, the config is
// written as given, so "ca.pem" stays relative and the text equals the plain YAML of `cfg`.
TEST(KubeconfigWriteTest, WriteToEmptyFolderCreatesExactFileAndNoTemporary) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "new" / "upload";
  Kubeconfig cfg = OneContext("dev", "https://dev:6443");
  ASSERT_TRUE(WriteToFile(folder.string(), cfg).ok());
  EXPECT_EQ(ReadAll(folder / "config"), zx::kube::KubeconfigToYaml(cfg));
  EXPECT_EQ(ModeOf(folder / "config"), 0600u);
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(Names(folder), (std::set<std::string>{"config"}));
}

TEST(KubeconfigWriteTest, MergeKeepsExistingEntriesAndAddsNewOnes) {
  TempDir tmp;
  WriteAll(tmp.path() / "config", kThree);
  ::chmod((tmp.path() / "config").c_str(), 0640);
  // "a" exists already with another cluster: the file's own entry wins.
  Kubeconfig incoming = OneContext("a", "https://other:6443");
  // Its names share nothing with those of "a", so the three inserts below drop no entry.
  Kubeconfig extra = OneContext("new", "https://new:6443");
  incoming.clusters.insert(extra.clusters.begin(), extra.clusters.end());
  incoming.users.insert(extra.users.begin(), extra.users.end());
  incoming.contexts.insert(extra.contexts.begin(), extra.contexts.end());
  // Competes with the file's own current context "a", which has to win.
  incoming.current_context = "new";
  ASSERT_TRUE(WriteToFile(tmp.path().string(), incoming).ok());

  Kubeconfig merged = Parse(ReadAll(tmp.path() / "config"));
  EXPECT_EQ(merged.current_context, "a");
  EXPECT_EQ(merged.contexts.at("a").cluster, "shared");
  EXPECT_EQ(merged.contexts.at("new").cluster, "new-cl");
  // a, b and c from the file plus "new"; the incoming "a" falls together with the existing one.
  EXPECT_EQ(merged.contexts.size(), 4u);
  // The relative file reference now names the file beside the folder's config.
  EXPECT_EQ(merged.clusters.at("new-cl").certificate_authority, (tmp.path() / "ca.pem").string());
  // An existing file keeps its mode: 0640 here, not the 0600 of a new file.
  EXPECT_EQ(ModeOf(tmp.path() / "config"), 0640u);
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"config"}));
}

// Each case starts from a fresh copy of kThree, so the removals do not build on one another.
TEST(KubeconfigWriteTest, RemoveDropsUnusedClusterAndUser) {
  struct Case {
    std::string remove;
    std::set<std::string> clusters, users, contexts;
  };
  // Each row gives the context to remove, then the clusters, users and contexts that must remain.
  // Removing "c" leaves solo and u2 without a user, so both go; after "b" or "a" the other one
  // still names shared and u1.
  const std::vector<Case> cases = {
      {"c", {"shared"}, {"u1"}, {"a", "b"}},                // its own cluster and user go too
      {"b", {"shared", "solo"}, {"u1", "u2"}, {"a", "c"}},  // the shared cluster stays
      {"a", {"shared", "solo"}, {"u1", "u2"}, {"b", "c"}},  // even the current context
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.remove);
    TempDir tmp;
    const fs::path file = tmp.path() / "config";
    WriteAll(file, kThree);
    ASSERT_TRUE(RemoveContextFromFile(tc.remove, file.string()).ok());
    Kubeconfig after = Parse(ReadAll(file));
    std::set<std::string> clusters, users, contexts;
    for (const auto& [k, v] : after.clusters) clusters.insert(k);
    for (const auto& [k, v] : after.users) users.insert(k);
    for (const auto& [k, v] : after.contexts) contexts.insert(k);
    EXPECT_EQ(clusters, tc.clusters);
    EXPECT_EQ(users, tc.users);
    EXPECT_EQ(contexts, tc.contexts);
    // Holds for the last case too: the current context goes on naming "a" after that context has
    // been removed.
    EXPECT_EQ(after.current_context, "a");
    EXPECT_FALSE(fs::exists(tmp.path() / "config.lock"));
  }
}

TEST(KubeconfigWriteTest, RenameMovesCurrentContextAndRefusesTakenNames) {
  TempDir tmp;
  const fs::path file = tmp.path() / "config";
  WriteAll(file, kThree);
  ASSERT_TRUE(RenameContextInFile("a", "alpha", file.string()).ok());
  Kubeconfig after = Parse(ReadAll(file));
  EXPECT_EQ(after.current_context, "alpha");
  EXPECT_EQ(after.contexts.count("a"), 0u);
  EXPECT_EQ(after.contexts.at("alpha").cluster, "shared");
  EXPECT_EQ(after.contexts.at("alpha").user, "u1");

  // The refusals below return before anything is written, so the file must stay the same byte for
  // byte.
  const std::string before = ReadAll(file);
  struct Case {
    std::string from, to, error;
  };
  // Renaming "b" to itself counts as a taken name, because the new name is looked up while the old
  // entry is still there.
  for (const Case& tc :
       std::vector<Case>{{"alpha", "b", "new context name already exists in kubeconfig"},
                         {"b", "b", "new context name already exists in kubeconfig"},
                         {"zzz", "y", "context not found in kubeconfig"}}) {
    zx::Status s = RenameContextInFile(tc.from, tc.to, file.string());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().what(), tc.error);
    EXPECT_EQ(ReadAll(file), before);
  }
  zx::Status missing = RemoveContextFromFile("zzz", file.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "context not found in kubeconfig");
  EXPECT_EQ(ReadAll(file), before);

  zx::Status unreadable = RemoveContextFromFile("a", (tmp.path() / "absent").string());
  ASSERT_FALSE(unreadable.ok());
  // message() gives the outer text alone; the cause of the failed load is not compared.
  EXPECT_EQ(unreadable.error().message(), "failed to load kubeconfig file");
}

// Each writer loads the file, adds its context and writes the whole file back. Unless the lock
// spans all three steps, two writers could start from the same content and the later one would
// wipe out the other's context.
TEST(KubeconfigWriteTest, SixteenConcurrentWritersLoseNothing) {
  TempDir tmp;
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; `tmp` may be a
    // reference since the threads are joined before it goes.
    writers.emplace_back([&tmp, i] {
      const std::string name = "ctx" + std::to_string(i);
      EXPECT_TRUE(WriteToFile(tmp.path().string(), OneContext(name, "https://" + name)).ok());
    });
  }
  for (auto& t : writers) t.join();
  Kubeconfig all = Parse(ReadAll(tmp.path() / "config"));
  EXPECT_EQ(all.contexts.size(), 16u);
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"config"}));

  // And 16 removals of those contexts, one each.
  writers.clear();
  // The step of two removes ctx0, ctx2 and so on up to ctx14, eight contexts, which leaves the
  // eight odd ones.
  for (int i = 0; i < 16; i += 2) {
    writers.emplace_back([&tmp, i] {
      EXPECT_TRUE(
          RemoveContextFromFile("ctx" + std::to_string(i), (tmp.path() / "config").string()).ok());
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(Parse(ReadAll(tmp.path() / "config")).contexts.size(), 8u);
}

// A child rewrites the file in a loop and is killed at an arbitrary moment. The two configs differ
// in size and content, so a cut or mixed file would equal neither text.
TEST(KubeconfigWriteTest, KilledWriterLeavesOldOrNewFileWhole) {
  TempDir tmp;
  const fs::path file = tmp.path() / "config";
  // Big enough that a write takes several system calls.
  Kubeconfig a = OneContext("a", "https://a:6443");
  Kubeconfig b = OneContext("b", "https://b:6443");
  a.clusters["a-cl"].certificate_authority_data = std::string(256 * 1024, 'A');
  b.clusters["b-cl"].certificate_authority_data = std::string(200 * 1024, 'B');
  const std::string yaml_a = zx::kube::KubeconfigToYaml(a);
  const std::string yaml_b = zx::kube::KubeconfigToYaml(b);
  ASSERT_TRUE(WriteKubeconfigLocked(file.string(), a).ok());

  for (int round = 1; round <= 4; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // The write above has returned, so the child does not inherit a process lock that is held.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      // The first pass writes `b`, because the file holds `a` at the start of each round. The loop
      // has no end of its own; the parent's kill stops it.
      for (int i = 0;; ++i) {
        (void)WriteKubeconfigLocked(file.string(), i % 2 ? a : b);
        // One byte per finished write tells the parent how far the child has come.
        char c = 'w';
        if (::write(pipefd[1], &c, 1) != 1) ::_exit(0);
      }
    }
    ::close(pipefd[1]);
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // instead of a read that blocks for ever.
    char buf[1];
    int seen = 0;
    // Waits for 3, 6, 9 and then 12 finished writes, so the kill comes at a different point in
    // each round.
    while (seen < round * 3) {
      ssize_t n = ::read(pipefd[0], buf, 1);
      ASSERT_GT(n, 0);
      seen += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    // waitpid returns once the child has ended, so the file can no longer change when it is read,
    // and the child's pid is free when the next write checks the lock.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipefd[0]);
    const std::string now = ReadAll(file);
    EXPECT_TRUE(now == yaml_a || now == yaml_b) << "round " << round << ": " << now.size();
    // A lock the killed writer left names a process that is gone: the next write goes ahead.
    zx::Status next = WriteKubeconfigLocked(file.string(), a);
    EXPECT_TRUE(next.ok()) << "round " << round << ": " << next.error().what();
    EXPECT_FALSE(fs::exists(tmp.path() / "config.lock"));
  }
}

// The pid of a process that has ended.
pid_t GonePid() {
  // The child leaves through _exit, which skips the exit handlers it inherited from the test
  // program. The pid is returned only after the child has been reaped.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Plants a lock file before a rename and checks whether the rename clears it or gives up. The two
// refused cases each wait out the full lock time of 10 s, so this test is slow.
TEST(KubeconfigWriteTest, LeftLocksAreRemovedOnlyWhenTheirOwnerIsGone) {
  struct Case {
    std::string name, lock;
    bool taken;
  };
  // The pid is accepted with or without a line end. The parent process serves as an owner that is
  // still running, and an empty lock names nobody, so neither of those two locks may be removed.
  const std::vector<Case> cases = {
      {"owner gone", std::to_string(GonePid()) + "\n", true},
      {"this pid, left by an earlier process", std::to_string(::getpid()), true},
      {"kubectl's lock names no owner", "", false},
      {"owner still running", std::to_string(::getppid()) + "\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "config";
    WriteAll(file, kThree);
    WriteAll(tmp.path() / "config.lock", tc.lock);
    zx::Status s = RenameContextInFile("a", "alpha", file.string());
    if (tc.taken) {
      EXPECT_TRUE(s.ok()) << s.error().what();
      EXPECT_EQ(Parse(ReadAll(file)).contexts.count("alpha"), 1u);
      EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"config"}));
    } else {
      ASSERT_FALSE(s.ok());
      // The ending is the system's text for EEXIST, the error of linking onto a lock that is
      // already there.
      EXPECT_EQ(s.error().what(), "failed to lock kubeconfig file: open " +
                                      (tmp.path() / "config.lock").string() + ": File exists");
      EXPECT_EQ(ReadAll(file), kThree);
      // A writer that never got the lock must not delete it on its way out.
      EXPECT_EQ(ReadAll(tmp.path() / "config.lock"), tc.lock);
    }
  }
}

TEST(KubeconfigWriteTest, LinkedKubeconfigIsWrittenThroughItsLink) {
  struct Case {
    std::string name;
    // The links to make, each (link, what it points at), relative to the test folder; the
    // kubeconfig is "kube/config" and its content lives in "dotfiles/kc".
    std::vector<std::pair<std::string, std::string>> links;
  };
  // "@" stands for the test folder, whose path is known only at run time. In the chain,
  // kube/config leads to mid and mid to dotfiles/kc, each target taken relative to the folder of
  // its own link.
  const std::vector<Case> cases = {
      {"absolute link", {{"kube/config", "@/dotfiles/kc"}}},
      {"relative link", {{"kube/config", "../dotfiles/kc"}}},
      {"chain of links", {{"kube/config", "../mid"}, {"mid", "dotfiles/kc"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    const fs::path target = tmp.path() / "dotfiles" / "kc";
    WriteAll(target, kThree);
    ::chmod(target.c_str(), 0640);
    fs::create_directories(tmp.path() / "kube");
    for (const auto& [link, to] : tc.links) {
      std::string dest = to;
      if (dest[0] == '@') dest = tmp.path().string() + dest.substr(1);
      fs::create_symlink(dest, tmp.path() / link);
    }
    const fs::path config = tmp.path() / "kube" / "config";

    // Two changes in a row: the second has to read through the link what the first one wrote.
    ASSERT_TRUE(RenameContextInFile("a", "alpha", config.string()).ok());
    ASSERT_TRUE(RemoveContextFromFile("c", config.string()).ok());
    // Replacing the path itself would have turned the link into a regular file.
    for (const auto& [link, to] : tc.links) EXPECT_TRUE(fs::is_symlink(tmp.path() / link)) << link;
    Kubeconfig after = Parse(ReadAll(target));
    EXPECT_EQ(after.current_context, "alpha");
    EXPECT_EQ(after.contexts.count("alpha"), 1u);
    EXPECT_EQ(after.contexts.count("c"), 0u);
    EXPECT_EQ(ModeOf(target), 0640u);
    // Neither a temporary nor a lock is left, beside the link or beside the target.
    EXPECT_EQ(Names(tmp.path() / "dotfiles"), (std::set<std::string>{"kc"}));
    // The lock is taken beside the path as given, so it would show up here, while the temporary of
    // the kubeconfig belongs in dotfiles.
    EXPECT_EQ(Names(tmp.path() / "kube"), (std::set<std::string>{"config"}));
  }
}

TEST(KubeconfigWriteTest, RenameCarriesTheCustomName) {
  TempDir tmp;
  const fs::path file = tmp.path() / "config";
  // kThree ends inside its contexts list, so the appended item becomes a fourth context.
  WriteAll(file, std::string(kThree) +
                     "- name: e\n  context:\n    cluster: solo\n    user: u2\n    extensions:\n"
                     "    - name: zephranox_info\n      extension: {customName: my-key}\n");
  ASSERT_TRUE(RenameContextInFile("e", "new-key", file.string()).ok());
  Kubeconfig after = Parse(ReadAll(file));
  ASSERT_EQ(after.contexts.count("new-key"), 1u);
  EXPECT_EQ(json::serialize(after.contexts.at("new-key").extensions.at("zephranox_info")),
            R"({"customName":"new-key"})");
  // A context without one gets none.
  ASSERT_TRUE(RenameContextInFile("a", "alpha", file.string()).ok());
  // The rename updates a custom name that exists and does not create the extension.
  EXPECT_TRUE(Parse(ReadAll(file)).contexts.at("alpha").extensions.empty());
}

TEST(KubeconfigWriteTest, TemporariesOfUnfinishedWritesAreRemoved) {
  TempDir tmp;
  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(::getpid());
  fs::create_directories(tmp.path() / "kube");
  WriteAll(tmp.path() / "dotfiles" / "kc", kThree);
  fs::create_symlink(tmp.path() / "dotfiles" / "kc", tmp.path() / "kube" / "config");
  const std::set<std::string> left_over = {"kc.zx-tmp-" + gone + "-0-0badf00d"};
  // These must survive: the file itself, a temporary whose pid is this running process, two names
  // of another form, and one that belongs to a file not passed in.
  const std::set<std::string> kept = {
      "kc",
      "kc.zx-tmp-" + alive + "-3-12345678",  // a write in progress
      "kc.tmp-" + gone + "-0-0badf00d",      // not of our form
      "kc.zx-tmp-x",                         // not of our form
      "other.zx-tmp-" + gone + "-0-0badf00d",
  };
  for (const auto& n : left_over) WriteAll(tmp.path() / "dotfiles" / n, "partial");
  for (const auto& n : kept)
    if (n != "kc") WriteAll(tmp.path() / "dotfiles" / n, "partial");
  // A lock's temporary, beside the lock.
  WriteAll(tmp.path() / "kube" / ("config.lock.zx-tmp-" + gone + "-1-00000001"), gone);

  // Only the link's path is passed. The call has to follow it to dotfiles for the kubeconfig's
  // temporaries and stay in kube for those of the lock.
  RemoveUnfinishedWrites({(tmp.path() / "kube" / "config").string()});
  EXPECT_EQ(Names(tmp.path() / "dotfiles"), kept);
  EXPECT_EQ(Names(tmp.path() / "kube"), (std::set<std::string>{"config"}));
}

}  // namespace
}  // namespace zephranox::kubeconfig
