/*
 * Covers the kubectl runner from its pure helpers up to real child processes. The first tests call
 * validation, argument building, JSON rendering and the temporary kubeconfig directly. The fixture
 * further down puts a shell script named kubectl at the front of PATH, so the executor starts that
 * script and its output, exit code and timing can be chosen by the test. PATH is shared by the
 * whole process, which is why the fixture saves it and puts it back.
 */
#include "pkg/command/command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/logger/logger.h"

namespace zephranox::command {
namespace {

namespace fs = std::filesystem;

TEST(CommandTest, RefusesAnythingButKubectl) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // The first word is compared exactly, so a capital letter, a full path or a leading space is
  // refused just like another program.
  const Case cases[] = {
      {{}, "command cannot be empty"},
      {{"Kubectl", "get"}, "command must start with 'kubectl'"},
      {{"/usr/bin/kubectl"}, "command must start with 'kubectl'"},
      {{" kubectl"}, "command must start with 'kubectl'"},
      {{"ls"}, "command must start with 'kubectl'"},
  };
  for (const auto& c : cases) {
    auto s = ValidateCommand(c.words);
    ASSERT_FALSE(s) << ::testing::PrintToString(c.words);
    EXPECT_EQ(s.error().what(), c.error);
  }
  EXPECT_TRUE(ValidateCommand({"kubectl"}));
}

TEST(CommandTest, ArgumentsNameTheFileAndContextThenTheWordsAsTheyAre) {
  EXPECT_EQ(KubectlArgs({"/k/config", "a/b"}, {"kubectl", "get", "pods", "-n", "default"}),
            (std::vector<std::string>{"--kubeconfig", "/k/config", "--context", "a/b", "get",
                                      "pods", "-n", "default"}));
  // A space and a shell substitution each stay inside one argument, since no shell takes the words
  // apart or expands them.
  EXPECT_EQ(KubectlArgs({"f", "c"}, {"kubectl", "a b", "$(x)"}),
            (std::vector<std::string>{"--kubeconfig", "f", "--context", "c", "a b", "$(x)"}));
}

TEST(CommandTest, ResultJsonLeavesOutAnEmptyError) {
  CommandResult ok{true, "x\n", "", "kubectl version", 12};
  // In the raw string \n is a backslash and an n, so this also checks that the newline in the
  // output is escaped.
  EXPECT_EQ(ResultJson(ok),
            R"({"success":true,"output":"x\n","command":"kubectl version","execTimeMs":12})");
  CommandResult bad{false, "", "exit status 1", "kubectl x", 3};
  EXPECT_EQ(
      ResultJson(bad),
      R"({"success":false,"output":"","error":"exit status 1","command":"kubectl x","execTimeMs":3})");
}

TEST(CommandTest, ARecordWithoutAFileGetsAPrivateKubeconfigForTheRun) {
  kubeconfig::Context ctx;
  ctx.Name = "dev";
  ctx.KubeContext = zx::kube::ContextEntry{};
  ctx.KubeContext->cluster = "c";
  ctx.KubeContext->user = "u";
  ctx.Cluster = zx::kube::Cluster{};
  ctx.Cluster->server = "https://127.0.0.1:1";
  // Declared outside the inner block so the path is still known after the run value is destroyed
  // at the closing brace, which is what must remove the folder.
  fs::path dir;
  {
    auto run = RunKubeconfig::For(ctx);
    ASSERT_TRUE(run) << run.error().what();
    dir = run->temporary();
    EXPECT_EQ(run->ref().Context, "dev");
    struct stat st {};
    ASSERT_EQ(::stat(run->ref().File.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(dir));
  ctx.OriginFile = "/home/x/.kube/config";
  ctx.OriginalName = "team/dev";
  // The named file need not exist: For only copies the path and name when the record has an origin
  // file.
  auto own = RunKubeconfig::For(ctx);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ref().File, "/home/x/.kube/config");
  EXPECT_EQ(own->ref().Context, "team/dev");
  EXPECT_TRUE(own->temporary().empty());
}

// A stub kubectl first on PATH.
class StubKubectl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("zx-stub-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Kept for TearDown, and also appended after the stub folder: the stub is found first, while
    // the script can still find tools such as sleep.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void Script(const std::string& body) {
    const fs::path p = dir_ / "kubectl";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(StubKubectl, ReportsOutputExitStatusAndTheDeadline) {
  // The executor's four kubeconfig arguments come first, so $5 is the word after "kubectl": "fail"
  // exits with 3, and "hold" waits on a background sleep that has inherited standard output.
  Script(
      "echo \"$@\"\necho oops >&2\n[ \"$5\" = fail ] && exit 3\n"
      "[ \"$5\" = hold ] && { sleep 30 & wait; }\nexit 0\n");
  CommandExecutor ex;
  // A timeout of 0 selects the default of 60 seconds.
  auto ok = ex.ExecuteKubectlCommand({"dev", {"kubectl", "get", "pods"}, 0}, {"/f", "dev"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Success);
  EXPECT_EQ(ok->Output, "--kubeconfig /f --context dev get pods\n");
  EXPECT_EQ(ok->Command, "kubectl get pods");

  auto failed = ex.ExecuteKubectlCommand({"dev", {"kubectl", "fail"}, 0}, {"/f", "dev"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Success);
  EXPECT_EQ(failed->Error, "exit status 3");
  // The script writes "oops" to standard error, which must not be mixed into Output.
  EXPECT_EQ(failed->Output.find("oops"), std::string::npos);

  // A grandchild holds the output pipe: the deadline still ends the run on time.
  const auto start = std::chrono::steady_clock::now();
  auto held = ex.ExecuteKubectlCommand({"dev", {"kubectl", "hold"}, 1}, {"/f", "dev"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Success);
  EXPECT_EQ(held->Error, "signal: killed");
  // Five seconds leaves room for a slow machine yet is far below the 30-second sleep, so waiting
  // for the grandchild would fail here. The lower bound of 900 ms shows that the one-second
  // deadline was really waited for.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(held->ExecTimeMs, 900);
}

TEST_F(StubKubectl, LogLinesRedactSecretFlags) {
  // A failing script makes the executor log twice, once before the run and once after it, so the
  // redaction checks below cover both lines.
  Script("exit 1\n");
  std::mutex mu;
  std::string lines;
  logger::SetLogFunc([&](unsigned, const logger::Fields& fields, const logger::LogError&,
                         std::string_view msg, const logger::SourceLocation&) {
    std::lock_guard lk(mu);
    lines += std::string(msg) + ":";
    for (const auto& [k, v] : fields) lines += k + "=" + v + ";";
    lines += "\n";
  });
  CommandExecutor ex;
  auto r = ex.ExecuteKubectlCommand({"dev",
                                     {"kubectl", "create", "secret", "generic", "s",
                                      "--from-literal=password=hunter2", "--token", "abc123"},
                                     0},
                                    {"/f", "dev"});
  // The callback holds references to mu and lines, so it must be taken out before these locals go.
  logger::SetLogFunc(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("abc123"), std::string::npos) << lines;
  // Only the secret's value is masked; the flag and the key "password" stay readable in the log.
  EXPECT_NE(lines.find("--from-literal=password=***"), std::string::npos) << lines;
  EXPECT_NE(lines.find("kubectl command failed"), std::string::npos) << lines;
}

}  // namespace
}  // namespace zephranox::command
