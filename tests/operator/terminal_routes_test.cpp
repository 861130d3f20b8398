// The terminal, shell and exec sockets against real bash, and kubectl exec against the fake.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ws_client.h"
#include "zx/kube/private_kubeconfig.h"
#include "zx/testing/service_fixture.h"

namespace zx::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string Stdin(const std::string& text) {
  return json::serialize(json::object{{"type", "stdin"}, {"data", text}});
}

// The terminal route takes the size as JSON text inside "data".
std::string TerminalResize(int width, int height) {
  return json::serialize(
      json::object{{"type", "resize"},
                   {"data", json::serialize(json::object{{"width", width}, {"height", height}})}});
}

std::string SocketResize(int width, int height) {
  return json::serialize(json::object{
      {"type", "resize"}, {"data", json::object{{"width", width}, {"height", height}}}});
}

// The "stdout" texts of the messages, joined.
std::string Output(WsClient& ws) {
  std::string out;
  for (const auto& m : ws.messages()) {
    auto v = json::parse(m);
    if (v.at("type") == "stdout") out += std::string(v.at("data").as_string());
  }
  return out;
}

// A process id printed by the shell as "<tag>=<pid>".
pid_t PrintedPid(const std::string& out, const std::string& tag) {
  std::smatch m;
  std::regex re(tag + "=([0-9]+)");
  if (!std::regex_search(out, m, re)) return -1;
  return static_cast<pid_t>(std::stol(m[1]));
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool Poll(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool WaitOutput(WsClient& ws, const std::string& needle) {
  return Poll([&] { return Output(ws).find(needle) != std::string::npos; });
}

// Variables of this process (which the service's shells inherit) set or removed for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Session {
  std::string id, token;
  std::string target() const { return "/api/v1/terminal?id=" + id + "&shellToken=" + token; }
};

class TerminalRoutes : public ::testing::Test {
 protected:
  void StartService(std::map<std::string, std::string> env = {}) {
    ServiceFixtureOptions o;
    o.env = std::move(env);
    service_ = std::make_unique<ServiceFixture>(std::move(o));
    service_->Start();
  }
  Session NewSession() {
    HttpReply r = service_->Call("GET", "/api/v1/terminal");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body).as_object();
    return {std::string(v.at("id").as_string()), std::string(v.at("shellToken").as_string())};
  }
  std::unique_ptr<ServiceFixture> service_;
};

TEST_F(TerminalRoutes, CreateAttachTypeResizeAndClose) {
  {
    // The user's locale is the terminal's (this machine may have no other).
    ScopedEnv env{{"LANG", "C"}, {"LC_ALL", std::nullopt}};
    StartService();
  }
  Session s = NewSession();
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(s.token.size(), 44u);
  EXPECT_EQ(s.token.back(), '=');

  WsClient ws(service_->port(), s.target());
  ASSERT_EQ(ws.status(), 101) << ws.refusal();
  ws.Send(Stdin("echo $((6*7)) \"lang=$LANG lc=${LC_ALL-none}\"\n"));
  ASSERT_TRUE(WaitOutput(ws, "42 lang=C lc=none")) << Output(ws);
  EXPECT_EQ(Output(ws).find("setlocale"), std::string::npos) << Output(ws);
  ws.Send(TerminalResize(120, 40));
  ws.Send(Stdin("stty size\n"));
  ASSERT_TRUE(WaitOutput(ws, "40 120")) << Output(ws);
  ws.Send(R"({"type":"ping","data":""})");
  ASSERT_TRUE(ws.WaitForText(R"({"type":"pong","data":""})")) << ws.JoinedLocked();
  // Only zsh is told to drop its line editor.
  EXPECT_EQ(Output(ws).find("unsetopt"), std::string::npos) << Output(ws);

  ws.Send(R"({"type":"close","data":""})");
  ASSERT_TRUE(ws.WaitForText(R"({"type":"terminated","data":"Terminal session closed"})"))
      << ws.JoinedLocked();
  EXPECT_TRUE(ws.WaitEnded());
  EXPECT_EQ(service_->Call("GET", s.target()).status, 401);
  // A valid token with another session's id.
  Session other = NewSession();
  Session mixed{s.id, other.token};
  EXPECT_EQ(service_->Call("GET", mixed.target()).status, 401);
  Session wrong{other.id, s.token};
  HttpReply refused = service_->Call("GET", wrong.target());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"Invalid session ID or shell token"})");
}

TEST_F(TerminalRoutes, ReattachWithinTheGraceThenTheSessionEnds) {
  StartService({{"ZEPHRANOX_TERMINAL_DETACH_GRACE_MS", "1500"}});
  Session s = NewSession();
  pid_t shell = -1;
  {
    WsClient first(service_->port(), s.target());
    ASSERT_EQ(first.status(), 101);
    first.Send(Stdin("echo pid=$$\n"));
    ASSERT_TRUE(WaitOutput(first, "pid=")) << Output(first);
    shell = PrintedPid(Output(first), "pid");
    first.Drop();
  }
  {
    WsClient again(service_->port(), s.target());
    ASSERT_EQ(again.status(), 101) << again.refusal();
    // Output written while no socket was attached waits for the next one.
    again.Send(Stdin("echo again=$$\n"));
    ASSERT_TRUE(WaitOutput(again, "again=")) << Output(again);
    EXPECT_EQ(PrintedPid(Output(again), "again"), shell);
    again.Drop();
  }
  // No socket within the grace: the session is closed and its shell is gone.
  EXPECT_TRUE(Poll([&] { return service_->Call("GET", s.target()).status == 401; }));
  EXPECT_TRUE(Poll([&] { return Gone(shell); }));
}

TEST_F(TerminalRoutes, ANewAttachmentReplacesTheOlder) {
  StartService();
  Session s = NewSession();
  WsClient first(service_->port(), s.target());
  ASSERT_EQ(first.status(), 101);
  first.Send(Stdin("echo one\n"));
  ASSERT_TRUE(WaitOutput(first, "one"));

  WsClient second(service_->port(), s.target());
  ASSERT_EQ(second.status(), 101);
  EXPECT_TRUE(first.WaitEnded());
  EXPECT_EQ(first.close_code(), 1000);
  second.Send(Stdin("echo $((40+2))-two\n"));
  ASSERT_TRUE(WaitOutput(second, "42-two")) << Output(second);
  EXPECT_EQ(Output(first).find("42-two"), std::string::npos);
}

TEST_F(TerminalRoutes, AShellThatIgnoresTheHangUpIsKilledWithoutHoldingOthersUp) {
  StartService();
  Session stubborn = NewSession();
  WsClient ws(service_->port(), stubborn.target());
  ASSERT_EQ(ws.status(), 101);
  ws.Send(Stdin("trap '' HUP; echo pid=$$\n"));
  ASSERT_TRUE(WaitOutput(ws, "pid=")) << Output(ws);
  pid_t shell = PrintedPid(Output(ws), "pid");
  ASSERT_GT(shell, 0);

  ws.Send(R"({"type":"close","data":""})");
  // While the shell is being ended, other sessions are served.
  Session next = NewSession();
  EXPECT_EQ(next.id.size(), 36u);
  ASSERT_TRUE(ws.WaitForText("Terminal session closed")) << ws.JoinedLocked();
  EXPECT_TRUE(Poll([&] { return Gone(shell); }));
  EXPECT_EQ(service_->Call("GET", stubborn.target()).status, 401);
}

TEST_F(TerminalRoutes, TheCleanUpEndsIdleSessions) {
  StartService({{"ZEPHRANOX_TERMINAL_CLEANUP_INTERVAL_MS", "100"},
                {"ZEPHRANOX_TERMINAL_IDLE_LIMIT_MS", "300"}});
  Session s = NewSession();
  EXPECT_TRUE(Poll([&] { return service_->Call("GET", s.target()).status == 401; }));
}

// The processes this test process has started, by every one of its threads.
std::set<pid_t> Children() {
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

TEST_F(TerminalRoutes, ASessionNoSocketAttachedToEndsAfterTheGrace) {
  StartService({{"ZEPHRANOX_TERMINAL_DETACH_GRACE_MS", "300"}});
  Session attached = NewSession();
  WsClient ws(service_->port(), attached.target());
  ASSERT_EQ(ws.status(), 101) << ws.refusal();

  const std::set<pid_t> before = Children();
  Session lone = NewSession();
  std::vector<pid_t> started;
  for (pid_t pid : Children())
    if (!before.count(pid)) started.push_back(pid);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(Poll([&] { return service_->Call("GET", lone.target()).status == 401; }));
  EXPECT_TRUE(Poll([&] { return Gone(started[0]); }));

  // The session with a socket outlived its own first grace, which ended before the other's.
  ws.Send(Stdin("echo still-$((2+2))\n"));
  EXPECT_TRUE(WaitOutput(ws, "still-4")) << Output(ws);
}

TEST_F(TerminalRoutes, SessionsBeyondTheLimitAreRefusedUntilOneEnds) {
  StartService({{"ZEPHRANOX_TERMINAL_MAX_SESSIONS", "3"}});
  std::vector<Session> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(NewSession());
  HttpReply refused = service_->Call("GET", "/api/v1/terminal");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      refused.body,
      R"x({"error":"Failed to create terminal session: too many terminal sessions (limit 3)"})x");
  // An upgrade that would make a session is refused alike, before any socket exists.
  WsClient over(service_->port(), "/api/v1/terminal");
  EXPECT_EQ(over.status(), 429);

  // Existing sessions are still served, and one that ends makes room.
  WsClient ws(service_->port(), sessions[0].target());
  ASSERT_EQ(ws.status(), 101) << ws.refusal();
  ws.Send(R"({"type":"close","data":""})");
  ASSERT_TRUE(ws.WaitForText("Terminal session closed")) << ws.JoinedLocked();
  EXPECT_TRUE(Poll([&] { return service_->Call("GET", "/api/v1/terminal").status == 200; }));
}

// /shell and /exec against the fake's context, "fake" in ~/.kube/config.
class ShellRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceFixtureOptions o;
    FakeApiServerOptions fake;
    fake.seed_yaml =
        "apiVersion: v1\nkind: Pod\nmetadata: {name: web, namespace: default}\n"
        "spec: {containers: [{name: app, image: nginx}]}\nstatus: {phase: Running}\n";
    o.fake = fake;
    service_ = std::make_unique<ServiceFixture>(std::move(o));
    service_->Start();
    kubeconfig_ = (service_->home() / ".kube" / "config").string();
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::unique_ptr<ServiceFixture> service_;
  std::string kubeconfig_;
};

TEST_F(ShellRoutes, TheShellSelectsTheContextWithoutChangingTheFile) {
  const std::string before = Read(kubeconfig_);
  ASSERT_FALSE(before.empty());
  pid_t shell = -1;
  std::string folder;
  {
    WsClient ws(service_->port(), "/api/v1/shell?clusterName=fake");
    ASSERT_EQ(ws.status(), 101) << ws.refusal();
    // What the shell selects stays in its own file.
    ws.Send(
        Stdin("kubectl config set-context --current --namespace=elsewhere >/dev/null; "
              "echo pid=$$ kc=$KUBECONFIG; kubectl config current-context\n"));
    ASSERT_TRUE(WaitOutput(ws, "\nfake")) << Output(ws);
    std::string out = Output(ws);
    shell = PrintedPid(out, "pid");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("kc=([^:\\s]+)/config\\s"))) << out;
    folder = m[1];
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    ws.Send(SocketResize(0, 10));  // skipped: no size
    ws.Send(SocketResize(120, 40));
    ws.Send(Stdin("stty size\n"));
    ASSERT_TRUE(WaitOutput(ws, "40 120")) << Output(ws);
    ws.Drop();
  }
  EXPECT_TRUE(Poll([&] { return Gone(shell); }));
  EXPECT_TRUE(Poll([&] { return !std::filesystem::exists(folder); }));
  EXPECT_EQ(Read(kubeconfig_), before);
}

// The user's start-up files export another KUBECONFIG, as set-up guides say to: the shell still
// names the socket's context, whichever shell the user has.
TEST_F(ShellRoutes, TheContextWinsOverTheUsersStartUpFiles) {
  const auto home = service_->home();
  std::ofstream(home / ".kube" / "other")
      << "apiVersion: v1\nkind: Config\ncurrent-context: elsewhere\nclusters:\n- name: c\n"
         "  cluster: {server: 'https://127.0.0.1:1'}\nusers:\n- name: u\n  user: {}\n"
         "contexts:\n- name: elsewhere\n  context: {cluster: c, user: u}\n";
  const std::string line = "export KUBECONFIG=\"$HOME/.kube/other\"\n";
  for (const char* name : {".bashrc", ".zshrc", ".zshenv", ".zlogin"}) {
    std::ofstream(home / name) << line;
  }
  std::ofstream(home / ".profile") << line << "[ -n \"$BASH_VERSION\" ] && . ~/.bashrc\n";
  const char* old_shell = ::getenv("SHELL");
  const std::string saved = old_shell ? old_shell : "";
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/sh"}) {
    SCOPED_TRACE(shell);
    ::setenv("SHELL", shell, 1);
    WsClient ws(service_->port(), "/api/v1/shell?clusterName=fake");
    ASSERT_EQ(ws.status(), 101) << ws.refusal();
    ws.Send(Stdin("kubectl config current-context; echo do''ne\n"));
    ASSERT_TRUE(WaitOutput(ws, "done")) << Output(ws);
    EXPECT_NE(Output(ws).find("fake\r\ndone"), std::string::npos) << Output(ws);
    EXPECT_EQ(Output(ws).find("elsewhere"), std::string::npos) << Output(ws);
    ws.Drop();
  }
  if (old_shell) {
    ::setenv("SHELL", saved.c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

class UsersShell : public ShellRoutes {
 protected:
  void SetUp() override {
    ShellRoutes::SetUp();
    home_ = service_->home();
    std::ofstream(home_ / ".kube" / "other")
        << "apiVersion: v1\nkind: Config\ncurrent-context: elsewhere\nclusters:\n- name: c\n"
           "  cluster: {server: 'https://127.0.0.1:1'}\nusers:\n- name: u\n  user: {}\n"
           "contexts:\n- name: elsewhere\n  context: {cluster: c, user: u}\n";
    std::filesystem::create_directories(home_ / "work");
    std::filesystem::create_directories(home_ / "tools");
    std::ofstream(home_ / "tools" / "helm") << "#!/bin/sh\necho helm-on-the-start-path\n";
    std::filesystem::permissions(home_ / "tools" / "helm", std::filesystem::perms::owner_all);
  }
  // What the shell prints for `line`, up to the "done" it is followed by.
  std::string Typed(const std::string& line) {
    WsClient ws(service_->port(), "/api/v1/shell?clusterName=fake");
    EXPECT_EQ(ws.status(), 101) << ws.refusal();
    ws.Send(Stdin(line + "; echo do''ne\n"));
    EXPECT_TRUE(WaitOutput(ws, "done\r\n")) << Output(ws);
    std::string out = Output(ws);
    ws.Drop();
    return out;
  }
  std::filesystem::path home_;
  const std::string other_ = "export KUBECONFIG=\"$HOME/.kube/other\"\n";
};

// bash as the user's terminal gives it: a set-up kept in ~/.bashrc alone runs (alias, cd), the
// PATH the service was started with is kept (helm there is found), the user's locale is kept
// and one is set only where none is, and kubectl names the socket's context.
TEST_F(UsersShell, BashReadsTheBashrcAndKeepsThePathAndLocale) {
  std::ofstream(home_ / ".bashrc") << "alias zxmark='echo marked-by-rc'\ncd \"$HOME/work\"\n"
                                   << other_;
  const std::string path = (home_ / "tools").string() + ":" + ::getenv("PATH");
  const std::string line =
      "kubectl config current-context; zxmark; helm; pwd; echo \"lang=$LANG lc=${LC_ALL-none}\"";
  {
    ScopedEnv env{{"SHELL", "/bin/bash"}, {"PATH", path}, {"LANG", "C"}, {"LC_ALL", std::nullopt}};
    const std::string out = Typed(line);
    EXPECT_NE(out.find("fake\r\nmarked-by-rc\r\nhelm-on-the-start-path\r\n" +
                       (home_ / "work").string() + "\r\nlang=C lc=none\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("setlocale"), std::string::npos) << out;
  }
  {
    ScopedEnv env{{"SHELL", "/bin/bash"},
                  {"LANG", std::nullopt},
                  {"LC_ALL", std::nullopt},
                  {"LC_CTYPE", std::nullopt}};
    const std::string out = Typed("echo \"lang=$LANG lc=${LC_ALL-none}\"");
    EXPECT_NE(out.find("lang=C.UTF-8 lc=none\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("setlocale"), std::string::npos) << out;
  }
}

// Each shell reads the files its own terminal would have it read, wherever the user keeps them,
// and kubectl still names the socket's context: bash its ~/.bashrc, zsh the folder its ZDOTDIR
// names (given to the service, or set in ~/.zshenv), sh the file its ENV names.
TEST_F(UsersShell, EachShellReadsTheUsersOwnFiles) {
  const std::string mark = other_ + "alias zxmark='echo marked-by-rc'\n";
  const std::string config = (home_ / ".config" / "zsh").string();
  std::filesystem::create_directories(config);
  struct Case {
    const char* name;
    const char* shell;
    std::optional<std::string> zdotdir, env;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"bash", "/bin/bash", std::nullopt, std::nullopt, {{".bashrc", mark}}},
      {"zsh, ZDOTDIR given", "/usr/bin/zsh", config, std::nullopt, {{".config/zsh/.zshrc", mark}}},
      {"zsh, ZDOTDIR from .zshenv",
       "/usr/bin/zsh",
       std::nullopt,
       std::nullopt,
       {{".zshenv", "export ZDOTDIR=\"$HOME/.config/zsh\"\n" + other_},
        {".config/zsh/.zshrc", mark}}},
      {"sh, ENV given", "/bin/sh", std::nullopt, (home_ / ".shrc").string(), {{".shrc", mark}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {".bashrc", ".zshenv", ".zshrc", ".shrc", ".config/zsh/.zshrc"}) {
      std::filesystem::remove(home_ / f);
    }
    for (const auto& [file, text] : c.files) std::ofstream(home_ / file) << text;
    ScopedEnv env{{"SHELL", c.shell}, {"ZDOTDIR", c.zdotdir}, {"ENV", c.env}};
    const std::string out = Typed("kubectl config current-context; zxmark");
    EXPECT_NE(out.find("fake\r\nmarked-by-rc\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("elsewhere"), std::string::npos) << out;
  }
}

// A start-up file that starts another shell by exec (where chsh is not allowed), having exported
// another KUBECONFIG: the shell the terminal ends with still names the socket's context.
TEST_F(UsersShell, AShellStartedByExecIsHeld) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* last;  // the shell typed into, as ${ZSH_VERSION:+zsh} ${AGAIN} shows it
  } cases[] = {
      {".bashrc execs zsh", {{".bashrc", other_ + "exec zsh\n"}, {".zshrc", other_}}, "in-zsh-"},
      {".bashrc execs bash again",
       {{".bashrc", other_ + "if [ -z \"$AGAIN\" ]; then export AGAIN=1; exec bash; fi\n"}},
       "in--1"},
      // A login shell reads ~/.profile: on macOS, where terminals start one, the zsh it starts is
      // held; elsewhere bash reads ~/.bashrc alone, as the user's own terminal has it.
      {"~/.profile execs zsh -l",
       {{".profile", other_ + "exec zsh -l\n"}, {".zshrc", other_}, {".zlogin", other_}},
       zx::kube::kTerminalsStartLoginShells ? "in-zsh-" : "in--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {".bashrc", ".profile", ".zshrc", ".zlogin"}) {
      std::filesystem::remove(home_ / f);
    }
    for (const auto& [file, text] : c.files) std::ofstream(home_ / file) << text;
    ScopedEnv env{{"SHELL", "/bin/bash"}, {"AGAIN", std::nullopt}};
    const std::string out =
        Typed("kubectl config current-context; echo \"in-${ZSH_VERSION:+zsh}-${AGAIN-}\"");
    EXPECT_NE(out.find("fake\r\n" + std::string(c.last) + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("elsewhere"), std::string::npos) << out;
  }
}

// What the terminal shows for `lines` typed one at a time, each at a prompt, as a user types
// them, up to the "done" the last is followed by.
std::string TypedAtPrompts(int port, const std::vector<std::string>& lines) {
  WsClient ws(port, "/api/v1/shell?clusterName=fake");
  EXPECT_EQ(ws.status(), 101) << ws.refusal();
  size_t seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool prompt = Poll([&] {
      // The prompt may be followed by switches of the line editor's modes ("\x1b[?2004h").
      std::string out = Output(ws).substr(seen);
      for (size_t esc = out.rfind('\x1b'); esc != std::string::npos && out.size() - esc <= 8 &&
                                            out.find(' ', esc) == std::string::npos;
           esc = out.rfind('\x1b')) {
        out.resize(esc);
      }
      return out.size() > 1 && out.back() == ' ' &&
             std::string_view("$#%").find(out[out.size() - 2]) != std::string::npos;
    });
    EXPECT_TRUE(prompt) << Output(ws);
    seen = Output(ws).size();
    ws.Send(Stdin(lines[i] + (i + 1 == lines.size() ? "; echo do''ne\n" : "\n")));
  }
  EXPECT_TRUE(WaitOutput(ws, "done\r\n")) << Output(ws);
  std::string out = Output(ws);
  ws.Drop();
  return out;
}

// Start-up lines that cut the hold on its way to a shell started by exec, or move kubectl after
// the start: the terminal either stays on the socket's context or says, before kubectl runs,
// which file and context it uses instead; the user's own PROMPT_COMMAND runs whatever its form.
TEST_F(UsersShell, ATerminalStaysOnItsContextOrSaysWhichOneKubectlUses) {
  const std::string again = "[ -z \"$INNER\" ] && export INNER=1 && exec bash\n";
  const std::string hook =
      "zx_env() { if [ \"$PWD\" = \"$HOME/work\" ]; then export "
      "KUBECONFIG=\"$HOME/.kube/other\"; fi; }\n";
  std::filesystem::create_directories(home_ / ".config" / "zsh");
  struct Case {
    const char* name;
    const char* shell;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> typed;  // before kubectl
    bool stays;
  } cases[] = {
      {"bash: PROMPT_COMMAND set, then exec bash",
       "/bin/bash",
       {{".bashrc", other_ + "PROMPT_COMMAND='history -a'\n" + again}},
       {},
       false},
      {"bash: a title hook, then exec bash",
       "/bin/bash",
       {{".bashrc", other_ + R"(PROMPT_COMMAND='printf "\033]0;%s:%s\007" "$USER" "$PWD"')" "\n" +
                        again}},
       {},
       false},
      {"bash: ZDOTDIR moved, then exec zsh",
       "/bin/bash",
       {{".bashrc", "export ZDOTDIR=\"$HOME/.config/zsh\"\nexec zsh\n"},
        {".config/zsh/.zshrc", other_}},
       {},
       false},
      {"bash: exec env -i bash", "/bin/bash", {{".bashrc", ""}},
       {"exec env -i HOME=\"$HOME\" PATH=\"$PATH\" KUBECONFIG=\"$HOME/.kube/other\" bash"}, false},
      {"bash: a prompt hook exports another", "/bin/bash",
       {{".bashrc", hook + "PROMPT_COMMAND=zx_env\n"}}, {"cd work"}, false},
      {"zsh: a prompt hook exports another", "/usr/bin/zsh",
       {{".zshrc", hook + "precmd_functions+=(zx_env)\n"}}, {"cd work"}, false},
      {"sh: ENV moved, then exec sh", "/bin/sh",
       {{".shrc", "export ENV=\"$HOME/.shrc2\"\nexec sh\n"}, {".shrc2", other_}}, {}, false},
      {"bash: PROMPT_COMMAND as an array", "/bin/bash",
       {{".bashrc", other_ + "PROMPT_COMMAND+=('echo hook-ran-$((1+1))')\n"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {".bashrc", ".zshrc", ".shrc", ".shrc2", ".config/zsh/.zshrc"}) {
      std::filesystem::remove(home_ / f);
    }
    for (const auto& [file, text] : c.files) std::ofstream(home_ / file) << text;
    ScopedEnv env{{"SHELL", c.shell},
                  {"INNER", std::nullopt},
                  {"ZDOTDIR", std::nullopt},
                  {"ENV", (home_ / ".shrc").string()}};
    std::vector<std::string> typed = c.typed;
    typed.push_back("kubectl config current-context");
    const std::string out = TypedAtPrompts(service_->port(), typed);
    const size_t answer = out.find(c.stays ? "fake\r\n" : "elsewhere\r\n");
    ASSERT_NE(answer, std::string::npos) << out;
    const size_t said = std::min(
        out.find("[kubectl in this terminal now uses " + (home_ / ".kube" / "other").string() +
                 " (context \"elsewhere\"), not this terminal's context \"fake\""),
        out.find("was started without the terminal's start-up: kubectl uses its context \"fake\""));
    if (c.stays) {
      EXPECT_EQ(said, std::string::npos) << out;
      EXPECT_NE(out.find("hook-ran-2\r\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("elsewhere\r\n"), std::string::npos) << out;
    } else {
      EXPECT_LT(said, answer) << out;
    }
  }
}

// A shell of a kind that cannot be held gets the export typed, and the page is told which
// context kubectl uses there.
TEST_F(UsersShell, AShellThatCannotBeHeldSaysWhichContext) {
  const auto plain = home_ / "tools" / "plainshell";
  std::filesystem::copy_file("/bin/dash", plain);
  ScopedEnv env{{"SHELL", plain.string()}};
  const std::string out = Typed("kubectl config current-context");
  EXPECT_NE(out.find("uses the context \"fake\""), std::string::npos) << out;
  EXPECT_NE(out.find("fake\r\n"), std::string::npos) << out;
}

TEST_F(ShellRoutes, AShellThatEndsClosesTheSocketAfterItsLastOutput) {
  WsClient ws(service_->port(), "/api/v1/shell?clusterName=fake");
  ASSERT_EQ(ws.status(), 101);
  ws.Send(Stdin("echo bye-\xE2\x82\xAC; exit\n"));
  ASSERT_TRUE(ws.WaitEnded());
  EXPECT_EQ(ws.close_code(), 1000);
  EXPECT_NE(Output(ws).find("bye-\xE2\x82\xAC"), std::string::npos) << Output(ws);
}

TEST_F(ShellRoutes, BadRequestsAndUnknownContexts) {
  service_->Walk(
      {
          {"GET", "/shell", "", 400, R"({"error":"clusterName is required"})", ""},
          {"GET", "/exec?namespace=default&podName=web&clusterName=fake", "", 400,
           R"({"error":"namespace, podName, container, and clusterName are required"})", ""},
          {"GET", "/exec?namespace=default&podName=--kubeconfig=/x&container=app&clusterName=fake",
           "", 400,
           R"({"error":"namespace, podName and container must be valid Kubernetes names"})", ""},
          {"GET", "/exec?namespace=-n&podName=web&container=app&clusterName=fake", "", 400,
           R"({"error":"namespace, podName and container must be valid Kubernetes names"})", ""},
      },
      "/api/v1");
  WsClient ws(service_->port(), "/api/v1/shell?clusterName=nope");
  ASSERT_EQ(ws.status(), 101);
  ASSERT_TRUE(ws.WaitEnded());
  auto messages = ws.messages();
  ASSERT_EQ(messages.size(), 1u);
  auto v = json::parse(messages[0]);
  EXPECT_EQ(v.at("type"), "error");
  EXPECT_EQ(std::string(v.at("data").as_string()).rfind("Error getting cluster context: ", 0), 0u);
}

TEST_F(ShellRoutes, ExecRunsInThePodOnATerminal) {
  WsClient ws(service_->port(),
              "/api/v1/exec?namespace=default&podName=web&container=app&clusterName=fake");
  ASSERT_EQ(ws.status(), 101) << ws.refusal();
  ws.Send(Stdin("hostname\r"));
  ASSERT_TRUE(WaitOutput(ws, "web")) << Output(ws);
  ws.Send(SocketResize(120, 40));
  // kubectl passes the new size on; the fake answers stty size with it.
  ASSERT_TRUE(Poll([&] {
    ws.Send(Stdin("stty size\r"));
    return Poll([&] { return Output(ws).find("40 120") != std::string::npos; }, 500ms);
  })) << Output(ws);
  ws.Send(Stdin("exit\r"));
  ASSERT_TRUE(ws.WaitEnded());
  EXPECT_EQ(ws.close_code(), 1000);
}

}  // namespace
}  // namespace zx::testing
