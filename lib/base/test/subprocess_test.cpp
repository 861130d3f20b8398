#include "zx/base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zx {
namespace {

Subprocess Sh(const std::string& script) { return Subprocess({"/bin/sh", "-c", script}); }

// Running: neither gone nor a zombie waiting for its new parent to reap it.
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 2000 && Alive(pid); ++i) ::usleep(5000);
  return !Alive(pid);
}

// The id that a child wrote to `file` (polled: the child writes it once running).
pid_t PidIn(const fs::path& file) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream f(file);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    ::usleep(5000);
  }
  return -1;
}

bool Reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-subprocess-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SubprocessTest, RunCapturesWhatTheChildDid) {
  ::setenv("ZX_SUBPROCESS_OWN", "inherited", 1);
  const std::string folder = fs::canonical(dir_).string();
  struct Case {
    const char* name;
    std::function<Subprocess()> make;
    std::string out;
    std::string err;
    ExitStatus status;
  };
  const Case cases[] = {
      {"both streams",
       [] { return Sh("echo out; echo err >&2; echo more"); },
       "out\nmore\n",
       "err\n",
       {0, 0}},
      {"exit status", [] { return Sh("exit 3"); }, "", "", {3, 0}},
      {"signal death", [] { return Sh("kill -TERM $$"); }, "", "", {-1, SIGTERM}},
      {"stdin bytes",
       [] { return Subprocess({"cat"}).Stdin("line one\nline two"); },
       "line one\nline two",
       "",
       {0, 0}},
      {"empty stdin", [] { return Subprocess({"cat"}).Stdin(""); }, "", "", {0, 0}},
      {"no stdin reads nothing", [] { return Subprocess({"cat"}); }, "", "", {0, 0}},
      {"environment replaced",
       [] {
         return Subprocess({"/usr/bin/env"}).ReplaceEnvironment({"A=1", "B=2"});
       },
       "A=1\nB=2\n",
       "",
       {0, 0}},
      {"environment replaced and set",
       [] {
         return Subprocess({"/usr/bin/env"})
             .ReplaceEnvironment({"A=1", "B=2"})
             .SetEnv("B", "x")
             .SetEnv("C", "3")
             .SetEnv("B", "4");
       },
       "A=1\nC=3\nB=4\n",
       "",
       {0, 0}},
      {"inherited environment with an addition",
       [] {
         return Sh("echo \"$ZX_SUBPROCESS_OWN $ZX_SUBPROCESS_NEW\"")
             .SetEnv("ZX_SUBPROCESS_NEW", "added");
       },
       "inherited added\n",
       "",
       {0, 0}},
      {"inherited variable overridden",
       [] { return Sh("echo \"$ZX_SUBPROCESS_OWN\"").SetEnv("ZX_SUBPROCESS_OWN", "over"); },
       "over\n",
       "",
       {0, 0}},
      {"working folder",
       [&] { return Subprocess({"/bin/pwd"}).WorkingFolder(folder); },
       folder + "\n",
       "",
       {0, 0}},
      {"arguments are not shell text",
       [] {
         return Subprocess({"printf", "%s|", "a b", "$HOME;"});
       },
       "a b|$HOME;|",
       "",
       {0, 0}},
      {"output capped, the rest drained",
       [] { return Sh("head -c 100000 /dev/zero; echo done >&2").OutputCap(1000); },
       std::string(1000, '\0'),
       "done\n",
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.make().Run();
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->status, c.status) << r->status.code << "/" << r->status.signal;
    EXPECT_FALSE(r->timed_out);
  }
  ::unsetenv("ZX_SUBPROCESS_OWN");
}

TEST_F(SubprocessTest, FailuresToStartNameTheProgram) {
  auto missing = Subprocess({"zx-no-such-program", "--flag"}).Run();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(),
            "failed to start \"zx-no-such-program\": No such file or directory");
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);

  auto started = Subprocess({(dir_ / "absent").string()}).Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code(), ErrorCode::kNotFound);

  auto folder = Subprocess({"/bin/true"}).WorkingFolder((dir_ / "nowhere").string()).Run();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().what(), "failed to start \"/bin/true\": working folder \"" +
                                       (dir_ / "nowhere").string() +
                                       "\": No such file or directory");

  auto file = Subprocess({"/bin/true"}).StdoutToFile((dir_ / "no" / "out.log").string()).Run();
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().what().find("out.log"), std::string::npos) << file.error().what();

  EXPECT_EQ(Subprocess({}).Run().error().code(), ErrorCode::kInvalidArgument);
}

// The child leads its own group, starts with an empty signal mask, and holds no descriptor of
// ours but the standard ones.
TEST_F(SubprocessTest, ChildStartsClean) {
  int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: the spawn itself must close it
  ASSERT_GE(leak, 3);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto r = Sh("set -- $(cat /proc/$$/stat); [ \"$5\" = \"$$\" ] && echo leader; "
              "[ -e /proc/$$/fd/" +
              std::to_string(leak) + " ] && echo leaked")
               .Run();
  auto mask = Subprocess({"grep", "SigBlk", "/proc/self/status"}).Run();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->out, "leader\n");
  ASSERT_TRUE(mask.ok()) << mask.error().what();
  EXPECT_EQ(mask->out, "SigBlk:\t0000000000000000\n");
}

// A child that ends with its parent starts as cleanly as any other, and is gone once the
// parent is killed, while one started without it lives on.
TEST_F(SubprocessTest, ChildEndsWithItsParent) {
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  const fs::path out = dir_ / "clean.out";
  auto clean = Sh("set -- $(cat /proc/$$/stat); [ \"$5\" = \"$$\" ] && echo leader; "
                  "[ -e /proc/$$/fd/" +
                  std::to_string(leak) + " ] && echo leaked; grep SigBlk /proc/$$/status")
                   .StdoutToFile(out.string())
                   .EndWithParent(SIGKILL)
                   .Start();
  ::close(leak);
  ASSERT_TRUE(clean.ok()) << clean.error().what();
  int clean_status = -1;
  const pid_t clean_pid = clean->Release();
  ASSERT_EQ(::waitpid(clean_pid, &clean_status, 0), clean_pid);
  EXPECT_EQ(clean_status, 0);
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "leader\nSigBlk:\t0000000000000000\n");

  auto missing = Subprocess({(dir_ / "absent").string()}).EndWithParent(SIGKILL).Start();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().what(),
            "failed to start \"" + (dir_ / "absent").string() + "\": No such file or directory");

  for (const bool ends : {true, false}) {
    const fs::path file = dir_ / (ends ? "ending.pid" : "staying.pid");
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      Subprocess sleeper({"sleep", "600"});
      if (ends) sleeper.EndWithParent(SIGKILL);
      auto child = sleeper.Start();
      if (!child) ::_exit(1);
      std::ofstream(file) << child->Release();
      ::raise(SIGKILL);  // a crash: nothing of this process runs on
    }
    const pid_t grandchild = PidIn(file);
    ASSERT_GT(grandchild, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    if (ends) {
      EXPECT_TRUE(GoneSoon(grandchild)) << "the child outlived its parent";
    } else {
      EXPECT_TRUE(Alive(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

// Input and both outputs of several megabytes at once: the child writes while it still reads.
TEST_F(SubprocessTest, LargeStreamsDoNotStall) {
  std::string input(6'000'000, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = Sh("cat; head -c 5000000 /dev/zero >&2").Stdin(input).Timeout(120s).Run();
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_EQ(r->err.size(), 5'000'000u);
  EXPECT_EQ(r->status, (ExitStatus{0, 0}));
}

// A child that ends without reading its input must not take this process down with SIGPIPE.
TEST_F(SubprocessTest, UnreadInputIsDropped) {
  auto r = Sh("exit 0").Stdin(std::string(4 << 20, 'x')).Run();
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->status, (ExitStatus{0, 0}));
}

// The child, and a grandchild that ignores SIGTERM and holds the output open, both end.
TEST_F(SubprocessTest, TimeOutKillsTheWholeGroup) {
  auto r = Sh("trap '' TERM; sleep 1000 & echo $!; wait").Timeout(1500ms).Run();
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, (ExitStatus{-1, SIGKILL}));
  const pid_t grandchild = std::atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_TRUE(GoneSoon(grandchild));
}

// Destroying the handle kills the child's group: the child and what it started.
TEST_F(SubprocessTest, StartedChildGoesWithItsHandle) {
  const fs::path log = dir_ / "out.log";
  { std::ofstream(log) << std::string(5000, 'z'); }
  auto started = Sh("sleep 1000 & echo $!; echo to-err >&2; wait")
                     .StdoutToFile(log.string())
                     .StderrToFile((dir_ / "err.log").string())
                     .Start();
  ASSERT_TRUE(started.ok()) << started.error().what();
  std::optional<Child> child(std::move(*started));
  EXPECT_EQ(started->pid(), -1) << "moved from";
  const pid_t pid = child->pid();
  EXPECT_EQ(child->pgid(), pid);
  const pid_t grandchild = PidIn(log);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), pid);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::stringstream out;
  out << std::ifstream(log).rdbuf();
  EXPECT_EQ(out.str().find('z'), std::string::npos) << "the old content is emptied";

  child.reset();
  EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(GoneSoon(grandchild));
}

TEST_F(SubprocessTest, TerminateAsksThenKills) {
  struct Case {
    const char* name;
    std::string script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done", {7, 0}},
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 0.05; done", {-1, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_ / "ready.log";
    auto child = Sh(c.script).StdoutToFile(log.string()).Start();
    ASSERT_TRUE(child.ok()) << child.error().what();
    std::string ready;
    for (int i = 0; i < 2000 && ready.empty(); ++i, ::usleep(5000)) std::ifstream(log) >> ready;
    ASSERT_EQ(ready, "ready");
    const pid_t pid = child->pid();
    EXPECT_EQ(child->Terminate(200ms), c.status);
    EXPECT_EQ(child->pid(), -1);
    EXPECT_TRUE(Reaped(pid));
  }
}

// Many threads start children at once; each gets its own output back.
TEST_F(SubprocessTest, RunsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 15; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto r = Subprocess({"/bin/sh", "-c", "cat; echo \"$0\" >&2", word}).Stdin(word).Run();
        if (!r.ok() || r->out != word || r->err != word + "\n") ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace zx
