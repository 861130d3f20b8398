#include "zx/pty/pty.h"
#include "zx/base/left_behind.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using zx::pty::IoState;
using zx::pty::Pty;

std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin", "TERM=dumb", "LC_ALL=C"}; }

// Reads until `needle` shows up or the terminal ends; returns everything read.
std::string ReadUntil(Pty& pty, const std::string& needle) {
  std::string all, chunk;
  while (all.find(needle) == std::string::npos) {
    auto r = pty.Read(chunk, 4096);
    if (!r.ok() || *r != IoState::kData) break;
    all += chunk;
  }
  return all;
}

TEST(PtyTest, RunsProgramOnTheTerminalAndSeesItsEnd) {
  auto pty = Pty::Open({100, 30});
  ASSERT_TRUE(pty.ok()) << pty.error().what();
  // stty reads the size from its controlling terminal; tty names it.
  ASSERT_TRUE(
      (*pty)
          ->Spawn({"/bin/sh", {"-c", "stty size; tty; read line; echo got:$line"}, Env(), "/"})
          .ok());
  std::string out = ReadUntil(**pty, "/dev/pts/");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  ASSERT_TRUE((*pty)->Write("hello\n").ok());
  out = ReadUntil(**pty, "got:hello");
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
  // The parent holds no terminal end, so the child's exit reads as the end.
  std::string chunk;
  for (;;) {
    auto r = (*pty)->Read(chunk, 4096);
    ASSERT_TRUE(r.ok());
    if (*r == IoState::kEnd) break;
  }
  EXPECT_TRUE((*pty)->WaitExited());
  EXPECT_TRUE((*pty)->TryReap());
}

TEST(PtyTest, ResizeReachesTheProgram) {
  auto pty = Pty::Open({80, 24});
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE((*pty)->Spawn({"/bin/sh", {"-c", "read x; stty size"}, Env(), ""}).ok());
  ASSERT_TRUE((*pty)->Resize({132, 50}).ok());
  ASSERT_TRUE((*pty)->Write("\n").ok());
  EXPECT_NE(ReadUntil(**pty, "50 132").find("50 132"), std::string::npos);
}

TEST(PtyTest, MissingProgramFailsToSpawn) {
  auto pty = Pty::Open({80, 24});
  ASSERT_TRUE(pty.ok());
  auto st = (*pty)->Spawn({"/nonexistent/shell", {}, Env(), ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "No such file or directory");
}

TEST(PtyTest, TerminateKillsAGroupThatIgnoresHangUp) {
  auto pty = Pty::Open({80, 24});
  ASSERT_TRUE(pty.ok());
  // The shell and its background child both ignore SIGHUP.
  ASSERT_TRUE(
      (*pty)->Spawn({"/bin/sh", {"-c", "trap '' HUP; sleep 600 & echo $!; wait"}, Env(), ""}).ok());
  std::string out = ReadUntil(**pty, "\n");
  pid_t child = std::stoi(out);
  (*pty)->Terminate(std::chrono::milliseconds(50));
  EXPECT_TRUE((*pty)->TryReap());
  // The background child held the terminal too; its death ends the terminal side.
  std::string chunk;
  for (;;) {
    auto r = (*pty)->Read(chunk, 4096);
    ASSERT_TRUE(r.ok());
    if (*r == IoState::kEnd) break;
  }
  // The child closes its files on the way out, before the kernel marks it a zombie, so
  // the terminal can end a moment before that. Killed, it gets there soon: gone, or a
  // zombie waiting for its new parent. One that ignored the kill would stay "S".
  std::string state;
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid_field, comm;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") {
      state = "Z";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state, "Z");
}

// Gone, or a zombie waiting for its new parent: polled, since the kernel marks a killed
// process a moment after the kill. One that survived stays "S".
bool Ends(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// An interactive bash on `pty` that ignores the hang-up, with a job that does too (`job`) and one
// that left the session (`own`, setsid).
void StartJobs(Pty& pty, pid_t& job, pid_t& own) {
  ASSERT_TRUE(pty.Spawn({"/bin/bash", {"--norc", "--noprofile", "-i"}, Env(), ""}).ok());
  // The quotes keep the echoed input from matching.
  ASSERT_TRUE(pty.Write("trap '' HUP; sleep 1000 & echo jo''b=$!; "
                        "setsid sh -c 'echo ow''n=$$; exec sleep 1001' &\n")
                  .ok());
  std::string out = ReadUntil(pty, "own=");
  while (out.find('\n', out.find("own=")) == std::string::npos) {
    std::string more = ReadUntil(pty, "\n");
    if (more.empty()) break;
    out += more;
  }
  ASSERT_NE(out.find("job="), std::string::npos) << out;
  job = std::stoi(out.substr(out.find("job=") + 4));
  own = std::stoi(out.substr(out.find("own=") + 4));
}

// Ending a terminal ends every process of its session. Interactive bash puts each job in a
// group of its own; here the shell and its job ignore the hang-up, so killing the shell's
// group alone would leave the job running. Also a job that a shell left when it exited. A
// job that left the session (setsid) stays.
TEST(PtyTest, TerminateEndsEveryProcessOfTheSession) {
  struct Case {
    const char* name;
    bool shell_exits;
  } cases[] = {
      {"job in its own group", false},
      {"job left by a shell that exited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = Pty::Open({80, 24});
    ASSERT_TRUE(pty.ok());
    pid_t job = 0, own = 0;
    ASSERT_NO_FATAL_FAILURE(StartJobs(**pty, job, own));
    EXPECT_NE(::getpgid(job), (*pty)->pid()) << "the job should be in a group of its own";
    if (c.shell_exits) {
      ASSERT_TRUE((*pty)->Write("exit 3\n").ok());
      ASSERT_TRUE((*pty)->WaitExited());
      ASSERT_TRUE((*pty)->TryReap());
      ASSERT_TRUE((*pty)->ExitStatus().has_value());
      EXPECT_EQ(zx::pty::DescribeExit(*(*pty)->ExitStatus()), "exited with status 3");
      EXPECT_EQ(::kill(job, 0), 0) << "nothing has ended the job yet";
    }
    (*pty)->Terminate(std::chrono::milliseconds(50));
    EXPECT_TRUE(Ends(job));
    EXPECT_EQ(::kill(own, 0), 0) << "the setsid job was ended too";
    ::kill(own, SIGKILL);
    ::kill(job, SIGKILL);
    EXPECT_TRUE(Ends(own));
  }
}

TEST(PtyTest, InterruptWakesABlockedRead) {
  auto pty = Pty::Open({80, 24});
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE((*pty)->Spawn({"/bin/sh", {"-c", "sleep 600"}, Env(), ""}).ok());
  std::thread reader([&] {
    std::string chunk;
    auto r = (*pty)->Read(chunk, 4096);
    EXPECT_TRUE(r.ok() && *r == IoState::kInterrupted);
  });
  (*pty)->Interrupt();
  reader.join();
  (*pty)->Terminate(std::chrono::milliseconds(0));
}

// A cancelled reader leaves the output where it is: the next reader of the same terminal
// gets all of it, and the terminal itself goes on.
TEST(PtyTest, CancelledReadConsumesNothing) {
  auto pty = Pty::Open({80, 24});
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE((*pty)->Spawn({"/bin/sh", {"-c", "read x; echo got-$x; sleep 600"}, Env(), ""}).ok());
  zx::pty::WaitCancel first;
  std::thread reader([&] {
    std::string chunk;
    auto r = (*pty)->Read(chunk, 4096, &first);
    EXPECT_TRUE(r.ok() && *r == IoState::kInterrupted);
    EXPECT_TRUE(chunk.empty());
  });
  first.Cancel();
  reader.join();
  EXPECT_TRUE(first.cancelled());
  std::string chunk;
  EXPECT_EQ((*pty)->Read(chunk, 4096, &first).value(), IoState::kInterrupted);  // for good

  ASSERT_TRUE((*pty)->Write("one\n").ok());
  zx::pty::WaitCancel second;
  std::string all;
  while (all.find("got-one") == std::string::npos) {
    auto r = (*pty)->Read(chunk, 4096, &second);
    ASSERT_TRUE(r.ok() && *r == IoState::kData);
    all += chunk;
  }
  (*pty)->Terminate(std::chrono::milliseconds(0));
}

}  // namespace

namespace {

// A folder of its own, removed at the end.
struct RecordFolder {
  std::string path;
  RecordFolder() {
    std::string templ = "/tmp/zx-sessions-XXXXXX";
    if (::mkdtemp(templ.data())) path = templ;
  }
  ~RecordFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A process id that no longer runs: a child that has exited and been reaped.
pid_t GoneProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace

// The sessions of an owner that was killed (SIGKILL: nothing of it ran) are ended by the next
// one, jobs that ignore the hang-up included; a job that left the session stays, the sessions of
// owners that run stay, and a record whose id now names another process touches nothing.
TEST(PtyTest, SessionsLeftByAKilledOwnerAreEndedByTheNext) {
  RecordFolder root;
  auto pty = Pty::Open({80, 24});
  ASSERT_TRUE(pty.ok());
  pid_t job = 0, own = 0;
  ASSERT_NO_FATAL_FAILURE(StartJobs(**pty, job, own));
  const pid_t shell = (*pty)->pid();
  ASSERT_TRUE(zx::RecordLeader(root.path, shell).ok());
  const std::string mine = root.path + "/" + std::to_string(::getpid()) + "-" + std::to_string(shell);
  ASSERT_TRUE(std::filesystem::exists(mine));

  // While its owner runs, a session is not another's to end.
  EXPECT_EQ(zx::EndLeftBehind(root.path, std::chrono::milliseconds(50)), 0u);
  EXPECT_EQ(::kill(job, 0), 0);

  // A record of the same id under another start time: a later process was given the id.
  const std::string reused = root.path + "/" + std::to_string(GoneProcess()) + "-" + std::to_string(shell);
  { std::ofstream(reused) << "1\n"; }
  EXPECT_EQ(zx::EndLeftBehind(root.path, std::chrono::milliseconds(50)), 0u);
  EXPECT_EQ(::kill(job, 0), 0) << "a record whose leader is another process ended the session";
  EXPECT_FALSE(std::filesystem::exists(reused)) << "a dead owner's record is gone once looked at";

  // The owner is killed: its record is now a dead owner's.
  const std::string dead = root.path + "/" + std::to_string(GoneProcess()) + "-" + std::to_string(shell);
  std::filesystem::rename(mine, dead);
  EXPECT_EQ(zx::EndLeftBehind(root.path, std::chrono::milliseconds(50)), 1u);
  EXPECT_TRUE(Ends(job));
  EXPECT_TRUE(Ends(shell));
  EXPECT_EQ(::kill(own, 0), 0) << "the setsid job was ended too";
  EXPECT_FALSE(std::filesystem::exists(dead));
  ::kill(own, SIGKILL);
  EXPECT_TRUE(Ends(own));
  (*pty)->Terminate(std::chrono::milliseconds(50));
}
