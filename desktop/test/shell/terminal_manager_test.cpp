#include "terminal/terminal_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace app_lib::terminal {
namespace {

using namespace std::chrono_literals;

// The page polls; so does this helper, every millisecond, within a bounded time.
std::string PollUntil(TerminalManager& m, const std::string& id, const std::string& needle,
                      bool* closed = nullptr, std::string* why = nullptr) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = m.ReadFromPty(id);
    if (!r) {
      if (closed) *closed = r.error().what().starts_with("PTY session closed");
      if (why) *why = r.error().what();
      break;
    }
    all += *r;
    if (!needle.empty() && all.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  return all;
}

// A user's kubeconfig of two contexts on one cluster; dev is current.
constexpr const char* kDevAndDev2 = R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: one
  cluster: {server: "https://127.0.0.1:1", certificate-authority: ca/one.pem}
users:
- name: u
  user: {token: t}
contexts:
- name: dev
  context: {cluster: one, user: u}
- name: dev2
  context: {cluster: one, user: u, namespace: two}
)";

class TerminalManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("zx-term-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ENV", "", 1);
    // The private kubeconfigs go under the test's own folder.
    ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    ::unsetenv("KUBECONFIG");
  }
  std::string ReadPid(const std::string& name) {
    std::ifstream f(home_ / name);
    std::string s;
    f >> s;
    return s;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path home_;
};

TEST_F(TerminalManagerTest, ShellSessionEchoesInOrderResizesAndReportsItsEnd) {
  TerminalManager m;
  auto info = m.CreateLocalShell(
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("/bin/sh")});
  ASSERT_TRUE(info.ok()) << info.error().what();
  EXPECT_EQ(info->id.size(), 36u);
  EXPECT_EQ(info->name, "Terminal " + info->id.substr(0, 6));
  auto json = ToJson(*info);
  EXPECT_EQ(json.at("session_type"), "Local");
  EXPECT_TRUE(json.at("created_at").is_uint64());

  // Keystrokes one by one, each its own write, as the page sends them.
  for (char c : std::string("echo A$((6*7))Z; stty size\r")) {
    ASSERT_TRUE(m.WriteToPty(info->id, std::string(1, c)).ok());
  }
  std::string out = PollUntil(m, info->id, "24 80");
  EXPECT_NE(out.find("A42Z"), std::string::npos) << out;
  ASSERT_TRUE(m.ResizePty(info->id, 120, 40).ok());
  ASSERT_TRUE(m.WriteToPty(info->id, "stty size; exit\r").ok());
  bool closed = false;
  out = PollUntil(m, info->id, "", &closed);
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_TRUE(closed) << "the end of the shell must be reported";
  // Keystrokes for a shell that has ended are refused, not taken in silence.
  auto late = m.WriteToPty(info->id, "echo late\r");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().what(), "Failed to write to PTY: Input/output error");
  // Still listed until closed, then gone.
  EXPECT_EQ(m.GetAllSessions().size(), 1u);
  EXPECT_TRUE(m.CloseSession(info->id).ok());
  EXPECT_EQ(m.CloseSession(info->id).error().what(), "Session not found: " + info->id);
}

TEST_F(TerminalManagerTest, UnknownSessionsAndSpawnFailures) {
  TerminalManager m;
  for (auto st :
       {m.ReadFromPty("nope").ok() ? zx::Status() : zx::Status(m.ReadFromPty("nope").error()),
        m.WriteToPty("nope", "x"), m.ResizePty("nope", 1, 1), m.RenameSession("nope", "n"),
        m.CloseSession("nope")}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().what(), "Session not found: nope");
  }
  auto bad = m.CreateLocalShell(
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("/no/such/shell")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "Failed to spawn shell: No such file or directory");
  EXPECT_TRUE(m.GetAllSessions().empty());
  EXPECT_TRUE(m.CloseAllSessions().ok());
}

TEST_F(TerminalManagerTest, InitialCommandNameAndRename) {
  TerminalManager::Options o;
  o.initial_command_delay = 20ms;
  TerminalManager m(o);
  auto info = m.CreateLocalShell({std::string("mine"), uint16_t(100), uint16_t(30),
                                  std::string("stty size"), std::string("/bin/sh")});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "mine");
  EXPECT_NE(PollUntil(m, info->id, "30 100").find("30 100"), std::string::npos);
  ASSERT_TRUE(m.RenameSession(info->id, "").ok());
  EXPECT_EQ(m.GetAllSessions().at(0).name, "");
}

// Gone, or a zombie waiting for its new parent (the kernel marks it a moment after the kill).
bool Ends(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Closing a tab ends every process of its session: one in the shell's own group, and a job
// that interactive bash put in a group of its own. They and the shell ignore the hang-up.
TEST_F(TerminalManagerTest, CloseEndsEveryProgramOfTheSessionThatIgnoresHangUp) {
  struct Case {
    const char* shell;
    const char* line;
  } cases[] = {
      {"/bin/sh", "trap '' HUP; echo $$ > pid; echo rea''dy; sleep 600\r"},
      {"/bin/bash", "trap '' HUP; sleep 600 & echo $! > pid; echo rea''dy\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    TerminalManager m;
    auto info = m.CreateLocalShell(
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string(c.shell)});
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(m.WriteToPty(info->id, c.line).ok());
    PollUntil(m, info->id, "ready");
    pid_t pid = std::stoi("0" + ReadPid("pid"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(m.CloseSession(info->id).ok());
    EXPECT_TRUE(Ends(pid));
    std::filesystem::remove(home_ / "pid");
  }
}

// A shell that exits is reported with its status, also when it leaves a job on the terminal
// (which would keep the terminal open, and the tab reading, for ever); the job ends with it.
TEST_F(TerminalManagerTest, AnExitedShellIsReportedWithItsStatusAndTakesItsJobs) {
  TerminalManager m;
  auto info = m.CreateLocalShell(
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("/bin/bash")});
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(
      m.WriteToPty(info->id, "(trap '' HUP; exec sleep 600) & echo $! > pid; exit 3\r").ok());
  bool closed = false;
  std::string why;
  PollUntil(m, info->id, "", &closed, &why);
  EXPECT_TRUE(closed);
  EXPECT_EQ(why, "PTY session closed: the shell exited with status 3");
  pid_t pid = std::stoi("0" + ReadPid("pid"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Ends(pid));
  // Read again: the same answer, at once.
  EXPECT_EQ(m.ReadFromPty(info->id).error().what(), why);
}

// Two tabs on two contexts of one kubeconfig: each names its own context, whatever the other
// one does, and the user's file stays as it was. Each tab's file goes with the tab.
TEST_F(TerminalManagerTest, EachTerminalHasAKubeconfigOfItsOwn) {
  const std::string user_file = (home_ / ".kube/config").string();
  std::filesystem::create_directories(home_ / ".kube");
  const std::string text = kDevAndDev2;
  std::ofstream(user_file) << text;
  TerminalManager m;
  auto open = [&](const char* context) {
    CreateShellArgs args;
    args.shell_path = "/bin/sh";
    args.kubeconfig = user_file;
    args.context = context;
    auto info = m.CreateLocalShell(args);
    EXPECT_TRUE(info.ok()) << info.error().what();
    return info.ok() ? info->id : std::string();
  };
  auto current = [&](const std::string& id) {
    static int n = 0;
    const std::string mark = "end" + std::to_string(++n);
    EXPECT_TRUE(m.WriteToPty(id, "kubectl config current-context; echo " + mark + "''x\r").ok());
    std::string out = PollUntil(m, id, mark + "x");
    auto end = out.rfind(mark + "x");
    auto start = out.rfind("\n", out.rfind("\n", end) - 1);
    std::string line = out.substr(start + 1, out.rfind("\n", end) - start - 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
  };
  const std::string a = open("dev");
  const std::string b = open("dev2");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(current(a), "dev");
  EXPECT_EQ(current(b), "dev2");
  // What one tab selects stays in its own file.
  ASSERT_TRUE(m.WriteToPty(b,
                           "kubectl config set-context --current --namespace=x >/dev/null; "
                           "echo $KUBECONFIG; echo do''ne\r")
                  .ok());
  std::string kubeconfig_b = PollUntil(m, b, "done");
  EXPECT_EQ(kubeconfig_b.find(user_file), std::string::npos) << kubeconfig_b;
  EXPECT_EQ(current(a), "dev");
  std::ifstream in(user_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);

  const auto root = std::filesystem::path(zx::kube::DefaultPrivateKubeconfigRoot());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 2);
  ASSERT_TRUE(m.CloseSession(a).ok());
  ASSERT_TRUE(m.CloseSession(b).ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 0);

  // A context the file lacks starts no shell.
  CreateShellArgs bad;
  bad.shell_path = "/bin/sh";
  bad.kubeconfig = user_file;
  bad.context = "nope";
  auto refused = m.CreateLocalShell(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().what(),
            "Failed to prepare the terminal's kubeconfig: context \"nope\" not found");
}

// Set-up guides tell users to export KUBECONFIG in their start-up files. Every shell of a tab
// for dev2 still names dev2, the command typed into a new tab (a pod shell's kubectl exec)
// included; a shell of a kind that cannot be held gets the export typed and says so.
TEST_F(TerminalManagerTest, TheTerminalsContextWinsOverTheUsersStartUpFiles) {
  const std::string user_file = (home_ / ".kube/config").string();
  std::filesystem::create_directories(home_ / ".kube");
  std::ofstream(user_file) << kDevAndDev2;
  const std::string line = "export KUBECONFIG=$HOME/.kube/config\n";
  std::ofstream(home_ / ".bashrc") << line;
  std::ofstream(home_ / ".profile") << line << "[ -n \"$BASH_VERSION\" ] && . ~/.bashrc\n";
  std::ofstream(home_ / ".zshrc") << line;
  std::ofstream(home_ / ".zshenv") << line;
  std::ofstream(home_ / ".shrc") << line;
  ::setenv("ENV", (home_ / ".shrc").c_str(), 1);
  // A shell we do not know by its name.
  std::filesystem::copy_file("/bin/dash", home_ / "myshell");

  struct Case {
    std::string shell;
    bool typed_command;
    bool notice;
  } cases[] = {{"/bin/bash", false, false},
               {"/bin/bash", true, false},
               {"/usr/bin/zsh", false, false},
               {"/bin/sh", false, false},
               {(home_ / "myshell").string(), true, true}};
  TerminalManager m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + (c.typed_command ? " with a command" : ""));
    CreateShellArgs args;
    args.shell_path = c.shell;
    args.kubeconfig = user_file;
    args.context = "dev2";
    const std::string probe = "kubectl config current-context; echo e''nd";
    if (c.typed_command) args.initial_command = probe;
    auto info = m.CreateLocalShell(args);
    ASSERT_TRUE(info.ok()) << info.error().what();
    // Typed at once: the shell reads the line after its start-up files.
    if (!c.typed_command) {
      ASSERT_TRUE(m.WriteToPty(info->id, probe + "\r").ok());
    }
    std::string out = PollUntil(m, info->id, "\nend");
    EXPECT_NE(out.find("dev2\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\ndev\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("kubectl in this terminal uses the context \"dev2\"") != std::string::npos,
              c.notice)
        << out;
    ASSERT_TRUE(m.CloseSession(info->id).ok());
  }
}

// A crash leaves private kubeconfigs behind; the next start removes them.
TEST_F(TerminalManagerTest, StartRemovesKubeconfigsACrashLeft) {
  const auto root = std::filesystem::path(zx::kube::DefaultPrivateKubeconfigRoot());
  std::filesystem::create_directories(root / "999999999-left");
  std::ofstream(root / "999999999-left/config") << "x";
  TerminalManager m;
  EXPECT_FALSE(std::filesystem::exists(root / "999999999-left"));
}

TEST_F(TerminalManagerTest, SplitCharactersAreCarriedAndOutputIsBounded) {
  TerminalManager::Options o;
  o.max_queued_bytes = 8192;
  TerminalManager m(o);
  // 6000 three-byte characters: reads of 4096 bytes cut characters apart.
  auto info = m.CreateLocalShell(
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("/bin/sh")});
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(
      m.WriteToPty(
           info->id,
           "stty -echo; i=0; while [ $i -lt 6000 ]; do printf '\\342\\202\\254'; i=$((i+1)); done; "
           "printf 'E''ND'; exit\r")
          .ok());
  // No poll for a moment: the program outruns the bound, and the reader must hold back
  // instead of queueing more or dropping bytes.
  std::this_thread::sleep_for(300ms);
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t largest = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = m.ReadFromPty(info->id);
    if (!r) break;
    largest = std::max(largest, r->size());
    all += *r;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(all.find("\xEF\xBF\xBD"), std::string::npos) << "a split character became U+FFFD";
  size_t euros = 0;
  for (size_t p = all.find("\xE2\x82\xAC"); p != std::string::npos;
       p = all.find("\xE2\x82\xAC", p + 3))
    ++euros;
  EXPECT_EQ(euros, 6000u);
  EXPECT_NE(all.find("END"), std::string::npos);
  // One poll never returns more than the bound plus one read.
  EXPECT_LE(largest, 8192u + 4096u);
}

TEST(ShellArgsTest, FirstNameFoundDecides) {
  EXPECT_EQ(ShellArgs("/bin/zsh"), std::vector<std::string>{"-i"});
  // A Linux terminal emulator starts no login shell: Debian's /etc/profile would set PATH anew.
  EXPECT_EQ(ShellArgs("/usr/local/bin/bash"), std::vector<std::string>{"-i"});
  EXPECT_EQ(ShellArgs("/opt/homebrew/bin/fish"), std::vector<std::string>{"--interactive"});
  EXPECT_EQ(ShellArgs("/bin/sh"), std::vector<std::string>{});
  EXPECT_EQ(ShellArgs("/opt/zsh/bash"), std::vector<std::string>{"-i"});
}

}  // namespace
}  // namespace app_lib::terminal
