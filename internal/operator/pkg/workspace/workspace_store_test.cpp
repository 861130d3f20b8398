// The workspace store on a real workspace.json in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/workspace/workspace.h"
#include "test_files.h"

namespace zephranox::workspace {
namespace {

namespace fs = std::filesystem;
using zephranox::testing::ReadAll;
using zephranox::testing::WriteAll;
using TempFolder = zephranox::testing::TempFolder;

// Members are initialised in the order of their declaration, and each uses the one before it: the
// folder gives the path and the path gives the manager. Reordering them would build a path from a
// folder that does not exist yet.
class WorkspaceStoreTest : public ::testing::Test {
 protected:
  // The store does not create a missing file, so each test starts from an empty list.
  void SetUp() override { WriteAll(file_, "{\"workspaces\": []}"); }
  // Raw bytes, not decoded data, so that tests can pin the exact written form.
  std::string File() const { return ReadAll(file_); }

  TempFolder dir_;
  fs::path file_ = dir_.path() / "workspace.json";
  WorkspaceManager m_{file_.string()};
};

// The default gives a list that is set but empty. A null list needs std::nullopt passed to
// Workspace directly.
Workspace Ws(std::string name, std::vector<ClusterInfo> clusters = {}, std::string desc = "") {
  return Workspace{std::move(name), std::move(desc), std::move(clusters)};
}

// An empty error in the table means that the name is accepted. Messages are compared whole, which
// also pins the order in which the rules are tested.
TEST(WorkspaceNames, Rules) {
  const std::string spaces = "workspace name cannot contain spaces, use hyphens instead";
  const std::string chars =
      "workspace name can only contain letters, numbers, hyphens, and underscores";
  struct Case {
    std::string name, error;
  } cases[] = {
      {"dev_team-2", ""},
      {"A", ""},
      {"", "workspace name cannot be empty"},
      {"dev team", spaces},
      {"dev.team", chars},
      {"dev.team x", spaces},  // the space rule comes first
      {"équipe", chars},
      {"dev\tteam", chars},
      {std::string(5000, 'a'), ""},  // no length limit
  };
  for (const auto& c : cases) {
    zx::Status st = validateWorkspaceName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().what(), c.error) << c.name;
    }
  }
}

TEST_F(WorkspaceStoreTest, CreateWritesTheExactFormAndRefusesWithoutTouchingTheFile) {
  // The null cluster list is turned into an empty one by CreateWorkspace, and the empty
  // description gets no member.
  ASSERT_TRUE(m_.CreateWorkspace(Workspace{"dev", "", std::nullopt}).ok());
  EXPECT_EQ(File(),
            "{\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"name\": \"dev\",\n"
            "      \"clusters\": []\n"
            "    }\n"
            "  ]\n"
            "}\n");

  ASSERT_TRUE(
      m_.CreateWorkspace(Ws("prod", {{"c1", "ctx<1>", "https://a&b"}}, "Team \"A\" <prod>")).ok());
  const std::string two =
      "{\n"
      "  \"workspaces\": [\n"
      "    {\n"
      "      \"name\": \"dev\",\n"
      "      \"clusters\": []\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"prod\",\n"
      "      \"description\": \"Team \\\"A\\\" \\u003cprod\\u003e\",\n"
      "      \"clusters\": [\n"
      "        {\n"
      "          \"name\": \"c1\",\n"
      "          \"context\": \"ctx\\u003c1\\u003e\",\n"
      "          \"server\": \"https://a\\u0026b\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(File(), two);

  // Refusals leave the bytes as they were.
  zx::Status dup = m_.CreateWorkspace(Ws("dev", {{"x", "x", "x"}}));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().what(), "workspace 'dev' already exists");
  // A refused name is not a file error, which lets callers tell a wrong request from a broken
  // store.
  EXPECT_FALSE(IsFileError(dup.error()));
  zx::Status bad = m_.CreateWorkspace(Ws("dev team"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "workspace name cannot contain spaces, use hyphens instead");
  EXPECT_EQ(File(), two);

  // The record reads back as written.
  auto got = m_.GetWorkspace("prod");
  // The escapes exist only in the file; decoding brings the original characters back.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Description, "Team \"A\" <prod>");
  ASSERT_TRUE(got->Clusters.has_value());
  ASSERT_EQ(got->Clusters->size(), 1u);
  EXPECT_EQ((*got->Clusters)[0].Server, "https://a&b");
  auto missing = m_.GetWorkspace("Prod");  // names are case-sensitive
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "workspace 'Prod' not found");
}

TEST_F(WorkspaceStoreTest, UpdateRules) {
  // A name that breaks the rules, written by hand, can still be updated under its own name.
  WriteAll(file_, R"({"workspaces": [{"name": "old one", "clusters": []}, {"name": "b"}]})");
  // Passes because the name stays the same, which skips the name rules. The space in it would be
  // refused for a new workspace.
  ASSERT_TRUE(m_.UpdateWorkspace("old one", Ws("old one", {}, "kept")).ok());

  // Each row stops at a different step. The first passes the lookup and fails on the duplicate,
  // the second fails on the name rules, and the third skips those rules, as its name is unchanged,
  // and fails at the lookup.
  struct Case {
    std::string name;
    Workspace updated;
    std::string error;
  } cases[] = {
      {"old one", Ws("b"), "workspace 'b' already exists"},
      {"old one", Ws("x y"), "workspace name cannot contain spaces, use hyphens instead"},
      {"nope", Ws("nope"), "workspace 'nope' not found"},
      {"nope", Ws("x.y"),  // the new name is checked before the file is read
       "workspace name can only contain letters, numbers, hyphens, and underscores"},
  };
  // Taken after the successful update above, which has already rewritten the file in the store's
  // own form.
  const std::string before = File();
  for (const auto& c : cases) {
    zx::Status st = m_.UpdateWorkspace(c.name, c.updated);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().what(), c.error) << c.name;
    EXPECT_EQ(File(), before) << c.name;
  }

  // A rename to a free name replaces the record whole, in its place; "b" had no cluster list
  // and keeps it null.
  ASSERT_TRUE(m_.UpdateWorkspace("old one", Ws("renamed", {{"c", "ctx", "s"}})).ok());
  EXPECT_EQ(File(),
            "{\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"name\": \"renamed\",\n"
            "      \"clusters\": [\n"
            "        {\n"
            "          \"name\": \"c\",\n"
            "          \"context\": \"ctx\",\n"
            "          \"server\": \"s\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"clusters\": null\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// A merge that renames keeps the fields it did not touch. Afterwards the old name is unknown, and
// a bad new name is refused with a different code.
TEST_F(WorkspaceStoreTest, MergeRunsUnderTheLockAndTagsAnUnknownName) {
  ASSERT_TRUE(m_.CreateWorkspace(Ws("a", {{"c", "c", "s"}}, "d")).ok());
  // The returned record replaces the stored one whole, so the callback starts from a copy; a field
  // left out of its result would be lost.
  auto merged = m_.MergeWorkspace("a", [](const Workspace& w) {
    Workspace out = w;
    out.Name = "b";
    return out;
  });
  // The message is evaluated only when the assertion fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(merged.ok()) << merged.error().what();
  EXPECT_EQ(merged->Name, "b");
  EXPECT_EQ(merged->Description, "d");
  EXPECT_EQ(m_.GetWorkspace("b")->Clusters->size(), 1u);

  // The rename above freed the name "a", so the lookup fails and the callback does not run.
  auto unknown = m_.MergeWorkspace("a", [](const Workspace& w) { return w; });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().what(), "workspace 'a' not found");
  EXPECT_EQ(unknown.error().code(), zx::ErrorCode::kNotFound);
  // Here the lookup succeeds, and the name rules refuse what the callback returned.
  auto bad = m_.MergeWorkspace("b", [](const Workspace& w) {
    Workspace out = w;
    out.Name = "b c";
    return out;
  });
  ASSERT_FALSE(bad.ok());
  // Callers may answer differently for an unknown workspace, so a bad name must not carry that
  // code.
  EXPECT_NE(bad.error().code(), zx::ErrorCode::kNotFound);
}

TEST_F(WorkspaceStoreTest, DeleteTheMiddleOneKeepsTheOrder) {
  for (const char* n : {"one", "two", "three"}) ASSERT_TRUE(m_.CreateWorkspace(Ws(n)).ok());
  ASSERT_TRUE(m_.DeleteWorkspace("two").ok());
  EXPECT_EQ(File(),
            "{\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"name\": \"one\",\n"
            "      \"clusters\": []\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"three\",\n"
            "      \"clusters\": []\n"
            "    }\n"
            "  ]\n"
            "}\n");
  zx::Status again = m_.DeleteWorkspace("two");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().what(), "workspace 'two' not found");

  ASSERT_TRUE(m_.DeleteWorkspace("one").ok());
  ASSERT_TRUE(m_.DeleteWorkspace("three").ok());
  // Deleting the last record leaves an empty list, not null, and an empty list stays on one line.
  EXPECT_EQ(File(), "{\n  \"workspaces\": []\n}\n");
}

TEST_F(WorkspaceStoreTest, ClusterAddAndRemove) {
  ASSERT_TRUE(m_.CreateWorkspace(Ws("a")).ok());
  ASSERT_TRUE(m_.CreateWorkspace(Ws("b")).ok());
  for (const char* c : {"c1", "c2", "c3"})
    ASSERT_TRUE(m_.AddClusterToWorkspace("a", {c, "ctx", "https://s"}).ok());
  // The same cluster name in another workspace is fine.
  ASSERT_TRUE(m_.AddClusterToWorkspace("b", {"c1", "ctx", "https://s"}).ok());
  // Taken after the five additions; none of the refused calls below may change it.
  const std::string before = File();

  // The table runs both operations against an unknown workspace, and each against the cluster
  // state that it refuses: present for "add", absent for "remove".
  struct Case {
    std::string op, workspace, cluster, error;
  } cases[] = {
      {"add", "a", "c1", "cluster 'c1' already exists in workspace 'a'"},
      {"add", "zz", "c9", "workspace 'zz' not found"},
      {"remove", "a", "c9", "cluster 'c9' not found in workspace 'a'"},
      {"remove", "zz", "c1", "workspace 'zz' not found"},
  };
  for (const auto& c : cases) {
    zx::Status st = c.op == "add" ? m_.AddClusterToWorkspace(c.workspace, {c.cluster, "x", "y"})
                                  : m_.RemoveClusterFromWorkspace(c.workspace, c.cluster);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().what(), c.error);
    EXPECT_FALSE(IsFileError(st.error()));
  }
  EXPECT_EQ(File(), before);

  ASSERT_TRUE(m_.RemoveClusterFromWorkspace("a", "c2").ok());
  auto a = m_.GetWorkspace("a");
  ASSERT_TRUE(a.ok());
  // With c2 taken out from between the others, c1 and c3 must remain in that order.
  ASSERT_EQ(a->Clusters->size(), 2u);
  EXPECT_EQ((*a->Clusters)[0].Name, "c1");
  EXPECT_EQ((*a->Clusters)[1].Name, "c3");
  // Workspace "b" still has its own c1: a removal touches one workspace only.
  EXPECT_EQ(m_.GetWorkspace("b")->Clusters->size(), 1u);
}

// Both null and a missing member decode to an unset list, while empty content decodes to a set,
// empty one. The last row shows that member names match in any letter case and that unknown
// members are ignored.
TEST_F(WorkspaceStoreTest, EmptyAndNullLists) {
  struct Case {
    std::string content;
    bool null_list;
  } cases[] = {
      {"", false},
      {"{\"workspaces\": []}", false},
      {"{\"workspaces\": null}", true},
      {"{}", true},
      {"null", true},
      {"{\"WORKSPACES\": [{\"NAME\": \"x\"}], \"other\": 1}", false},  // as decoding matches
  };
  for (const auto& c : cases) {
    WriteAll(file_, c.content);
    auto list = m_.ListWorkspaces();
    ASSERT_TRUE(list.ok()) << c.content << ": " << list.error().what();
    EXPECT_EQ(!list->has_value(), c.null_list) << c.content;
  }

  // A null list turns into a list at the first creation.
  WriteAll(file_, "{\"workspaces\": null}");
  // The push needs a set list, so CreateWorkspace makes one when the file held null.
  ASSERT_TRUE(m_.CreateWorkspace(Ws("a")).ok());
  auto list = m_.ListWorkspaces();
  ASSERT_TRUE(list.ok() && list->has_value());
  EXPECT_EQ((*list)->size(), 1u);
}

// Runs seven operations against a file that is missing, unreadable or malformed. Each must fail
// with a file error that starts with the expected text, and the file must stay as the setup left
// it.
TEST_F(WorkspaceStoreTest, FileErrorsFailEveryOperationAndNeverRewriteTheFile) {
  const std::string path = file_.string();
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string error;  // prefix
  } cases[] = {
      {"missing", [&] { fs::remove(file_); },
       "failed to open workspace file: open " + path + ": No such file or directory"},
      {"folder",
       [&] {
         // Opening a folder read-only succeeds, so the expected error comes from the read and not
         // from the open.
         fs::remove(file_);
         fs::create_directory(file_);
       },
       "failed to read workspace file: read " + path + ": Is a directory"},
      {"not JSON", [&] { WriteAll(file_, "{\"workspaces\": [}"); },
       "failed to unmarshal workspace data: "},
      {"wrong type", [&] { WriteAll(file_, "{\"workspaces\": {\"name\": \"a\"}}"); },
       "failed to unmarshal workspace data: "},
      {"blank", [&] { WriteAll(file_, "  \n"); }, "failed to unmarshal workspace data: "},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // An earlier row may have left a folder at this path, which has to go before a plain file can
    // be written there.
    fs::remove_all(file_, ec);
    // Valid content first, so that what fails afterwards is due to the row's setup alone.
    WriteAll(file_, "{}");
    c.setup();
    const bool exists = fs::exists(file_);
    // Content can be compared only for a plain file; for the other rows the check of existence
    // below has to do.
    const std::string before = exists && !fs::is_directory(file_) ? File() : "";
    std::vector<zx::Error> errors;
    // Records an unexpected success and goes on, so the remaining operations are still tried for
    // this row.
    auto collect = [&](const zx::Status& st) {
      if (st.ok()) {
        ADD_FAILURE() << c.what << ": an operation succeeded";
        return;
      }
      errors.push_back(st.error());
    };
    // These two return a Result with a value, not a Status, so they do not go through collect.
    if (auto r = m_.ListWorkspaces(); !r) errors.push_back(r.error());
    if (auto r = m_.GetWorkspace("a"); !r) errors.push_back(r.error());
    collect(m_.CreateWorkspace(Ws("a")));
    collect(m_.UpdateWorkspace("a", Ws("a")));
    collect(m_.DeleteWorkspace("a"));
    collect(m_.AddClusterToWorkspace("a", {"c", "c", "c"}));
    collect(m_.RemoveClusterFromWorkspace("a", "c"));
    // Two reading operations and five changing ones make seven; a lower count means that one of
    // them succeeded.
    EXPECT_EQ(errors.size(), 7u) << c.what;
    for (const auto& e : errors) {
      EXPECT_TRUE(IsFileError(e)) << c.what << ": " << e.what();
      // A match at position 0 is a prefix test. For malformed content the rest of the message
      // comes from the decoder and is not pinned.
      EXPECT_EQ(e.what().rfind(c.error, 0), 0u) << c.what << ": " << e.what();
      ASSERT_NE(e.cause(), nullptr) << c.what;  // the underlying error stays reachable
    }
    // The store neither recreates a missing file nor overwrites a broken one.
    EXPECT_EQ(fs::exists(file_), exists) << c.what;
    if (exists && !fs::is_directory(file_)) {
      EXPECT_EQ(File(), before) << c.what;
    }
  }
}

TEST_F(WorkspaceStoreTest, WritesKeepTheFileModeAndLeaveNoTemporaryFile) {
  ::chmod(file_.c_str(), 0600);
  // The write asks for 0644, so a mode that is still 0600 afterwards shows that this value applies
  // to new files only.
  ASSERT_TRUE(m_.CreateWorkspace(Ws("a")).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  // Only workspace.json itself may be left in the folder.
  EXPECT_EQ(entries, 1u);
}

TEST_F(WorkspaceStoreTest, SixteenConcurrentWritersLoseNothing) {
  ASSERT_TRUE(m_.CreateWorkspace(Ws("shared")).ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value, since the loop changes it while threads run. Each thread
    // does three read, change and write rounds, 48 in all, and a lost one would show in the counts
    // below.
    threads.emplace_back([this, i] {
      // A manager of its own: the lock is the process's, not the manager's.
      WorkspaceManager mine(file_.string());
      const std::string n = std::to_string(i);
      EXPECT_TRUE(mine.CreateWorkspace(Ws("ws-" + n)).ok());
      EXPECT_TRUE(mine.AddClusterToWorkspace("shared", {"c-" + n, "ctx-" + n, "s"}).ok());
      EXPECT_TRUE(mine.AddClusterToWorkspace("ws-" + n, {"c", "ctx", "s"}).ok());
    });
  }
  // All writers must be done before the list is read and the captured test object goes away.
  for (auto& t : threads) t.join();

  auto list = m_.ListWorkspaces();
  ASSERT_TRUE(list.ok() && list->has_value());
  // Sixteen workspaces from the threads plus "shared" make 17.
  ASSERT_EQ((*list)->size(), 17u);
  std::set<std::string> names, clusters;
  for (const auto& w : **list) {
    names.insert(w.Name);
    if (w.Name == "shared") {
      for (const auto& c : *w.Clusters) clusters.insert(c.Name);
    } else {
      EXPECT_EQ(w.Clusters->size(), 1u) << w.Name;
    }
  }
  // Sets drop repeated names, so full counts prove that the records are distinct as well as
  // numerous enough.
  EXPECT_EQ(names.size(), 17u);
  EXPECT_EQ(clusters.size(), 16u);
}

// A child process writes without pause until it is killed at an arbitrary moment. Whatever the
// file then holds must decode, with each record complete.
TEST_F(WorkspaceStoreTest, AKilledWriterLeavesTheOldOrTheNewFileWhole) {
  // The pipe tells the parent when the child is well into its writes.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A process and not a thread, because SIGKILL ends the whole process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    WorkspaceManager mine(file_.string());
    // Big records make each write take a while, so the kill lands inside one.
    const std::string big(1 << 18, 'x');
    // Endless on purpose: the child must not run on into the rest of the test.
    for (int i = 0;; ++i) {
      // Four names in turn: rounds 0 to 3 create w0 to w3, round 4 finds w0 taken and deletes it,
      // round 8 creates it again. The file grows and shrinks but never holds more than four
      // records.
      const std::string n = "w" + std::to_string(i % 4);
      if (!mine.CreateWorkspace(Ws(n, {}, big)).ok()) (void)mine.DeleteWorkspace(n);
      // By round 4 the child has done four creations and one deletion, so the parent does not kill
      // it before the file has been in use.
      if (i == 4) (void)!::write(ready[1], "r", 1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports. The parent has closed its own write end, so a child that died
  // early gives end of file and a failed assertion, not a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped, nothing else writes to the file.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto list = m_.ListWorkspaces();
  // A file cut short in the middle of a write would fail to decode here.
  ASSERT_TRUE(list.ok()) << list.error().what();
  ASSERT_TRUE(list->has_value());
  // Which names exist depends on the moment of the kill, so only the length is checked: 1 << 18 is
  // 262144 characters.
  for (const auto& w : **list) EXPECT_EQ(w.Description.size(), size_t{1} << 18) << w.Name;
}

// Unlike the other fixture this one writes no file, since these tests watch what path resolution
// itself creates.
class WorkspaceFolderTest : public ::testing::Test {
 protected:
  TempFolder dir_;
};

TEST_F(WorkspaceFolderTest, ConfigFolderIsUsedAsItIsAndNothingIsCreated) {
  const fs::path config = dir_.path() / "cfg";
  fs::create_directory(config);
  auto m = NewWorkspaceManager(zephranox::testing::PathsUnder(dir_.path() / "home", config));
  EXPECT_EQ(m->filePath(), (config / "workspace.json").string());
  EXPECT_TRUE(fs::is_empty(config));
  // With the config folder given, the home folder must not even be created.
  EXPECT_FALSE(fs::exists(dir_.path() / "home"));
  // The file has to be put there by hand; empty content is enough, as it decodes to an empty list.
  WriteAll(config / "workspace.json", "");
  ASSERT_TRUE(m->CreateWorkspace(Ws("a")).ok());
  EXPECT_NE(ReadAll(config / "workspace.json").find("\"a\""), std::string::npos);
}

TEST_F(WorkspaceFolderTest, HomeFolderIsCreatedWith0755) {
  const fs::path home = dir_.path() / "home";
  // Asking for the path is what creates the folder; no manager is needed for it.
  EXPECT_EQ(GetWorkspaceFilePath(zephranox::testing::PathsUnder(home)),
            (home / ".zephranox" / "workspace.json").string());
  struct stat st {};
  ASSERT_EQ(::stat((home / ".zephranox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Only the folder is made, not the file in it.
  EXPECT_FALSE(fs::exists(home / ".zephranox" / "workspace.json"));
}

}  // namespace
}  // namespace zephranox::workspace
