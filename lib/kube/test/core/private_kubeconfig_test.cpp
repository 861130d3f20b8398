#include "zx/kube/private_kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_util.h"
#include "zx/base/atomic_file.h"
#include "zx/base/subprocess.h"
#include "zx/pty/pty.h"

namespace zx::kube {
namespace {
using testing::TempHome;

constexpr const char* kTwoClusters = R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev
  cluster: {server: https://dev.example:6443, certificate-authority: certs/dev-ca.pem}
- name: prod
  cluster: {server: https://prod.example:6443, certificate-authority: /etc/prod-ca.pem}
users:
- name: alice
  user:
    client-certificate: alice.crt
    client-key: keys/alice.key
    tokenFile: ../tokens/alice
- name: bob
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: ./bin/get-token}
- name: carol
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: gcloud-token}
contexts:
- name: dev
  context: {cluster: dev, user: alice, namespace: team}
- name: prod
  context: {cluster: prod, user: bob}
- name: other
  context: {cluster: prod, user: carol}
- name: broken
  context: {cluster: gone, user: alice}
)";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(PrivateKubeconfig, KeepsOneContextWithItsRecordsAndResolvesRelativePaths) {
  auto source = ParseKubeconfig(kTwoClusters, "/home/u/.kube/config");
  ASSERT_TRUE(source.ok()) << source.error().what();

  auto dev = SingleContextKubeconfig(*source, "dev");
  ASSERT_TRUE(dev.ok()) << dev.error().what();
  EXPECT_EQ(dev->current_context, "dev");
  ASSERT_EQ(dev->contexts.size(), 1u);
  EXPECT_EQ(dev->contexts.at("dev").namespace_, "team");
  ASSERT_EQ(dev->clusters.size(), 1u);
  EXPECT_EQ(dev->clusters.at("dev").certificate_authority, "/home/u/.kube/certs/dev-ca.pem");
  ASSERT_EQ(dev->users.size(), 1u);
  const AuthInfo& alice = dev->users.at("alice");
  EXPECT_EQ(alice.client_certificate, "/home/u/.kube/alice.crt");
  EXPECT_EQ(alice.client_key, "/home/u/.kube/keys/alice.key");
  EXPECT_EQ(alice.token_file, "/home/u/.kube/../tokens/alice");

  auto prod = SingleContextKubeconfig(*source, "prod");
  ASSERT_TRUE(prod.ok());
  EXPECT_EQ(prod->clusters.at("prod").certificate_authority, "/etc/prod-ca.pem");
  EXPECT_EQ(prod->users.at("bob").exec->command, "/home/u/.kube/./bin/get-token");
  // A plugin named without a folder is found through PATH, as kubectl finds it.
  auto other = SingleContextKubeconfig(*source, "other");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->users.at("carol").exec->command, "gcloud-token");

  auto missing = SingleContextKubeconfig(*source, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "context \"nope\" not found");
  auto broken = SingleContextKubeconfig(*source, "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().what(), "cluster \"gone\" of context \"broken\" not found");
}

// kubectl judges the file: it names its own context, and a use-context typed in the terminal
// changes this file alone.
TEST(PrivateKubeconfig, WritesAPrivateFileThatKubectlReadsAndRemovesIt) {
  TempHome home;
  const std::string user_file = home.Write(".kube/config", kTwoClusters);
  auto before = ReadFile(user_file);
  ASSERT_TRUE(before.ok());
  const std::string root = (home.dir() / "run/kubeconfigs").string();

  auto source = LoadKubeconfigFile(user_file);
  ASSERT_TRUE(source.ok());
  auto single = SingleContextKubeconfig(*source, "prod");
  ASSERT_TRUE(single.ok());
  std::string folder;
  {
    auto file = PrivateKubeconfig::Write(root, *single);
    ASSERT_TRUE(file.ok()) << file.error().what();
    folder = file->folder();
    EXPECT_EQ(ModeOf(root), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(file->path()), 0600u);

    auto kubectl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "kubectl");
      auto run = Subprocess(args).SetEnv("KUBECONFIG", file->path()).Run();
      EXPECT_TRUE(run.ok());
      return run.ok() ? run->out : std::string();
    };
    EXPECT_EQ(kubectl({"config", "current-context"}), "prod\n");
    EXPECT_EQ(kubectl({"config", "get-contexts", "-o", "name"}), "prod\n");
    kubectl({"config", "set-context", "--current", "--namespace=elsewhere"});
    EXPECT_NE(kubectl({"config", "view", "--minify"}).find("namespace: elsewhere"),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(*ReadFile(user_file), *before);
}

TEST(PrivateKubeconfig, RemovesWhatAGoneProcessLeftAndKeepsTheRest) {
  TempHome home;
  const std::string root = (home.dir() / "kubeconfigs").string();
  auto live = PrivateKubeconfig::Write(root, Kubeconfig{});
  ASSERT_TRUE(live.ok());
  // Far above any pid the kernel hands out.
  std::filesystem::create_directories(root + "/999999999-abcdef");
  home.Write("kubeconfigs/999999999-abcdef/config", "x");
  home.Write("kubeconfigs/notes", "not ours");

  EXPECT_EQ(PrivateKubeconfig::RemoveStale(root), 1u);
  EXPECT_FALSE(std::filesystem::exists(root + "/999999999-abcdef"));
  EXPECT_TRUE(std::filesystem::exists(live->path()));
  EXPECT_TRUE(std::filesystem::exists(root + "/notes"));
}

// A user whose start-up files point KUBECONFIG elsewhere, as set-up guides tell them to: the
// terminal's shell still runs those files (their alias is there) and kubectl still names the
// terminal's context. zsh also moves its folder with ZDOTDIR, which the later files follow.
TEST(PrivateKubeconfig, HeldShellKeepsItsContextOverTheUsersStartUpFiles) {
  TempHome home;
  const std::string h = home.dir().string();
  home.Write(".kube/config", kTwoClusters);
  const std::string other = "export KUBECONFIG=\"$HOME/.kube/config\"\nalias zxmark='echo mark'\n";
  home.Write(".bashrc", other);
  home.Write(".profile", other + "[ -n \"$BASH_VERSION\" ] && . ~/.bashrc\n");
  home.Write(".zshenv", "export ZDOTDIR=$HOME/.config/zsh\n" + other);
  home.Write(".config/zsh/.zshrc", other);
  home.Write(".config/zsh/.zlogin", other);
  home.Write(".shrc", other);

  auto source = LoadKubeconfigFile(h + "/.kube/config");
  ASSERT_TRUE(source.ok());
  auto single = SingleContextKubeconfig(*source, "prod");
  ASSERT_TRUE(single.ok());
  auto file = PrivateKubeconfig::Write(h + "/run", *single);
  ASSERT_TRUE(file.ok()) << file.error().what();

  const std::vector<std::string> base = {"HOME=" + h, "PATH=" + std::string(std::getenv("PATH")),
                                         "KUBECONFIG=" + h + "/.kube/config", "ENV=" + h + "/.shrc",
                                         "TERM=dumb"};
  struct Case {
    const char* name;
    std::string shell;
    bool login;
  } cases[] = {{"bash", "/bin/bash", false},
               {"zsh", "/usr/bin/zsh", false},
               {"zsh login", "/usr/bin/zsh", true},
               {"sh", "/bin/sh", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::filesystem::exists(c.shell)) << "install " << c.shell;
    auto held = file->HoldShell(c.shell, base, c.login);
    ASSERT_TRUE(held.ok()) << held.error().what();
    EXPECT_TRUE(held->held);
    std::vector<std::string> argv = {c.shell};
    argv.insert(argv.end(), held->args.begin(), held->args.end());
    auto run =
        Subprocess(argv)
            .ReplaceEnvironment(held->env)
            .WorkingFolder(h)
            .Stdin("kubectl config current-context\nzxmark\necho \"dotdir=$ZDOTDIR\"\nexit\n")
            .Timeout(std::chrono::seconds(20))
            .Run();
    ASSERT_TRUE(run.ok()) << run.error().what();
    EXPECT_NE(run->out.find("prod\n"), std::string::npos) << run->out << run->err;
    EXPECT_EQ(run->out.find("dev\n"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("mark\n"), std::string::npos) << "the user's files ran: " << run->err;
    if (c.shell.find("zsh") != std::string::npos) {
      EXPECT_NE(run->out.find("dotdir=" + h + "/.config/zsh\n"), std::string::npos) << run->out;
    }
  }

  // A shell that cannot be held gets the export to type, and says so.
  auto other_shell = file->HoldShell("/usr/local/bin/nu", base);
  ASSERT_TRUE(other_shell.ok());
  EXPECT_FALSE(other_shell->held);
  EXPECT_EQ(other_shell->first_line, "export KUBECONFIG='" + file->path() + "'");
  EXPECT_NE(
      std::find(other_shell->env.begin(), other_shell->env.end(), "KUBECONFIG=" + file->path()),
      other_shell->env.end());
}

// What a shell prints for `input` typed into it on a terminal of its own, until it ends. With a
// watch, the lines are typed one at a time at each prompt, as a user types them, and what the
// watch says goes before the output it looked at and before each line typed, as a terminal of
// the product shows it.
std::string OnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd, const std::string& input,
                       HoldWatch* watch = nullptr) {
  auto pty = zx::pty::Pty::Open({120, 40});
  EXPECT_TRUE(pty.ok());
  if (!pty.ok()) return "";
  zx::pty::SpawnOptions spawn{argv[0], {argv.begin() + 1, argv.end()}, env, cwd};
  auto spawned = (*pty)->Spawn(spawn);
  EXPECT_TRUE(spawned.ok()) << spawned.error().what();
  if (!spawned.ok()) return "";
  std::vector<std::string> typed;
  if (watch) {
    for (size_t from = 0; from < input.size();) {
      size_t end = input.find('\n', from);
      end = end == std::string::npos ? input.size() : end + 1;
      typed.push_back(input.substr(from, end - from));
      from = end;
    }
  } else {
    (void)(*pty)->Write(input);
  }
  size_t next = 0, seen = 0;
  // A shell that never ends fails the test rather than holding it up.
  std::atomic<bool> ended = false;
  std::thread watchdog([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) (*pty)->Interrupt();
  });
  std::string out, chunk;
  for (;;) {
    auto r = (*pty)->Read(chunk, 4096);
    if (!r.ok() || *r != zx::pty::IoState::kData) break;
    if (watch) {
      if (auto notice = watch->Look((*pty)->ForegroundGroup(), chunk.size())) out += *notice;
    }
    out += chunk;
    // A prompt (bash's "$ " or "# ", zsh's "% ", sh's) after the last line typed, before the
    // bracketed-paste switch of bash and zsh: the next line.
    std::string_view tail(out);
    tail.remove_prefix(std::min(seen, tail.size()));
    if (tail.ends_with("\x1b[?2004h")) tail.remove_suffix(8);
    const bool prompt = tail.size() > 1 && tail.back() == ' ' &&
                        std::string_view("$#%>").find(tail[tail.size() - 2]) != std::string::npos;
    if (watch && prompt && next < typed.size()) {
      if (auto notice = watch->Look((*pty)->ForegroundGroup(), 0)) out += "\r\n" + *notice;
      (void)(*pty)->Write(typed[next++]);
      seen = out.size();
    }
  }
  ended = true;
  watchdog.join();
  (*pty)->Terminate(std::chrono::milliseconds(200));
  return out;
}

class HeldShells : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = home_.dir().string();
    home_.Write(".kube/config", kTwoClusters);
    auto source = LoadKubeconfigFile(h_ + "/.kube/config");
    ASSERT_TRUE(source.ok());
    auto single = SingleContextKubeconfig(*source, "prod");
    ASSERT_TRUE(single.ok());
    auto file = PrivateKubeconfig::Write(h_ + "/run", *single);
    ASSERT_TRUE(file.ok()) << file.error().what();
    file_.emplace(std::move(*file));
    // A tool on the PATH the terminal was started with, in a folder no start-up file names.
    home_.Write("tools/bin/helm", "#!/bin/sh\necho helm-on-the-start-path\n", 0755);
    start_path_ = h_ + "/tools/bin:" + std::getenv("PATH");
  }
  // A home of its own for one case, holding `files` (name, text) and the user's cluster file.
  std::string Home(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = h_ + "/" + name;
    std::filesystem::create_directories(dir + "/.kube");
    std::filesystem::create_directories(dir + "/work");
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::copy_file(h_ + "/.kube/config", dir + "/.kube/config");
    for (const auto& [file, text] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + file).parent_path());
      std::ofstream(dir + "/" + file) << text;
    }
    return dir;
  }
  std::vector<std::string> Env(const std::string& home) const {
    return {"HOME=" + home, "PATH=" + start_path_, "TERM=dumb", "ENV=" + home + "/.shrc"};
  }
  static std::string Skel(const std::string& name) {
    std::ifstream in("/etc/skel/" + name);
    EXPECT_TRUE(in.good()) << "Debian's default /etc/skel/" << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempHome home_;
  std::string h_, start_path_;
  std::optional<PrivateKubeconfig> file_;
};

// The shell is the one the user's own terminal gives: a set-up kept in ~/.bashrc alone runs
// (alias, PATH, cd), Debian's default files run, and the PATH the terminal was started with is
// still there after /etc/profile set one outright. kubectl still names the terminal's context.
TEST_F(HeldShells, TheShellIsTheOneTheUsersTerminalGives) {
  const std::string setup =
      "export PATH=\"$HOME/bin:$PATH\"\n"
      "alias zxmark='echo marked-by-rc'\n"
      "cd \"$HOME/work\"\n"
      "export KUBECONFIG=\"$HOME/.kube/config\"\n";
  struct Case {
    const char* name;
    std::string shell;
    bool login;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"bashrc-alone", "/bin/bash", false, {{".bashrc", setup}}},
      {"debian-bash",
       "/bin/bash",
       false,
       {{".bashrc", Skel(".bashrc") + setup}, {".profile", Skel(".profile")}}},
      {"debian-login-bash",
       "/bin/bash",
       true,
       {{".bashrc", Skel(".bashrc") + setup}, {".profile", Skel(".profile")}}},
      {"zsh", "/usr/bin/zsh", false, {{".zshrc", setup}}},
      {"zsh-login",
       "/usr/bin/zsh",
       true,
       {{".zshrc", setup}, {".zprofile", "export PATH=/usr/bin:/bin\n"}}},
      {"sh", "/bin/sh", false, {{".shrc", setup}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = Home(c.name, c.files);
    const auto base = Env(home);
    auto held = file_->HoldShell(c.shell, base, c.login);
    ASSERT_TRUE(held.ok()) << held.error().what();
    std::vector<std::string> argv = {c.shell};
    argv.insert(argv.end(), held->args.begin(), held->args.end());
    auto run = Subprocess(argv)
                   .ReplaceEnvironment(held->env)
                   .WorkingFolder(home)
                   .Stdin(
                       "kubectl config current-context\nzxmark\nhelm\npwd\n"
                       "echo \"path=$PATH\"\necho \"leak=$(env | grep -c '^ZX_USER_')\"\nexit\n")
                   .Timeout(std::chrono::seconds(20))
                   .Run();
    ASSERT_TRUE(run.ok()) << run.error().what();
    const std::string& out = run->out;
    EXPECT_NE(out.find("prod\n"), std::string::npos) << out << run->err;
    EXPECT_EQ(out.find("dev\n"), std::string::npos) << out;
    EXPECT_NE(out.find("marked-by-rc\n"), std::string::npos) << out << run->err;
    EXPECT_NE(out.find("helm-on-the-start-path\n"), std::string::npos) << out << run->err;
    EXPECT_NE(out.find("\n" + home + "/work\n"), std::string::npos) << out;
    // The user's own entries come first; the start PATH's are kept behind them.
    EXPECT_NE(out.find("path=" + home + "/bin:"), std::string::npos) << out;
    EXPECT_NE(out.find("leak=0\n"), std::string::npos) << out;
  }
}

// A start-up file that starts another shell with exec, as users do where chsh is not allowed:
// the environment hands the hold on, and the last shell names the terminal's context.
TEST_F(HeldShells, AShellStartedByExecIsHeldToo) {
  const std::string other = "export KUBECONFIG=\"$HOME/.kube/config\"\n";
  struct Case {
    const char* name;
    std::string shell;
    bool login;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"profile-execs-zsh",
       "/bin/bash",
       true,
       {{".profile", other + "exec zsh -l\n"}, {".zshrc", other}, {".zlogin", other}}},
      {"bashrc-execs-bash",
       "/bin/bash",
       false,
       {{".bashrc", other + "PROMPT_COMMAND=\"history -a; $PROMPT_COMMAND\"\n"
                            "if [ -z \"$ZX_AGAIN\" ]; then export ZX_AGAIN=1; exec bash; fi\n"}}},
      {"bashrc-execs-zsh",
       "/bin/bash",
       false,
       {{".bashrc", other + "exec zsh\n"}, {".zshrc", other}}},
      {"zshrc-execs-bash",
       "/usr/bin/zsh",
       false,
       {{".zshrc", other + "exec bash\n"}, {".bashrc", other}}},
      {"env-execs-bash", "/bin/sh", false, {{".shrc", other + "exec bash\n"}, {".bashrc", other}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = Home(c.name, c.files);
    auto held = file_->HoldShell(c.shell, Env(home), c.login);
    ASSERT_TRUE(held.ok()) << held.error().what();
    std::vector<std::string> argv = {c.shell};
    argv.insert(argv.end(), held->args.begin(), held->args.end());
    const std::string out = OnTerminal(
        argv, held->env, home,
        "kubectl config current-context\necho \"shell=${ZSH_VERSION:-bash-$BASH_VERSION}\"\n"
        "echo \"leak=$(env | grep -c '^ZX_USER_')\"\nexit\n");
    EXPECT_NE(out.find("\nprod\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\ndev\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("leak=0\r\n"), std::string::npos) << out;
    const bool zsh_last = std::string(c.name).find("execs-zsh") != std::string::npos;
    EXPECT_NE(out.find(zsh_last ? "shell=5." : "shell=bash-5."), std::string::npos) << out;
  }
}

// Start-up lines that cut the hold on its way to a shell started by exec, or move kubectl after
// the start: the terminal either stays on its context or says, before the command that runs
// kubectl, which file and context kubectl uses instead. The user's PROMPT_COMMAND runs whatever
// its form. The watch from outside is given the terminal's output as a terminal of the product
// gives it.
TEST_F(HeldShells, ATerminalStaysOnItsContextOrSaysWhichOneKubectlUses) {
  const std::string other = "export KUBECONFIG=\"$HOME/.kube/config\"\n";
  const std::string again = "[ -z \"$INNER\" ] && export INNER=1 && exec bash\n";
  const std::string title =
      R"(PROMPT_COMMAND='printf "\033]0;%s@%s:%s\007" "$USER" "${HOSTNAME%%.*}" "${PWD/#$HOME/~}"')";
  // A hook run before each prompt that exports another kubeconfig in one folder, as direnv does.
  const std::string direnv =
      "zx_env() { if [ \"$PWD\" = \"$HOME/work\" ]; then export "
      "KUBECONFIG=\"$HOME/.kube/config\"; fi; }\n";
  struct Case {
    const char* name;
    std::string shell;
    std::vector<std::pair<std::string, std::string>> files;
    std::string typed;           // before "kubectl config current-context"
    bool stays;                  // kubectl names the terminal's context
    std::string hook;            // printed by the user's prompt hook, when one is set
    std::vector<std::string> env = {};  // more of the terminal's environment
  } cases[] = {
      {"bashrc sets PROMPT_COMMAND, then execs bash",
       "/bin/bash",
       {{".bashrc", other + "PROMPT_COMMAND='history -a'\n" + again}},
       "",
       false,
       ""},
      {"bashrc sets a title hook, then execs bash",
       "/bin/bash",
       {{".bashrc", other + title + "\n" + again}},
       "",
       false,
       ""},
      {"bashrc moves ZDOTDIR, then execs zsh",
       "/bin/bash",
       {{".bashrc", "export ZDOTDIR=\"$HOME/.config/zsh\"\nexec zsh\n"},
        {".config/zsh/.zshrc", other}},
       "",
       false,
       ""},
      {"zshenv moves ZDOTDIR, then execs zsh",
       "/usr/bin/zsh",
       {{".zshenv", "if [ -z \"$INNER\" ]; then export INNER=1 ZDOTDIR=\"$HOME/.config/zsh\"; "
                    "exec zsh; fi\n"},
        {".config/zsh/.zshrc", other}},
       "",
       false,
       ""},
      {"shrc moves ENV, then execs sh",
       "/bin/sh",
       {{".shrc", "export ENV=\"$HOME/.shrc2\"\nexec sh\n"}, {".shrc2", other}},
       "",
       false,
       ""},
      {"bashrc execs env -i bash",
       "/bin/bash",
       {{".bashrc", "[ -z \"$INNER\" ] && exec env -i INNER=1 HOME=\"$HOME\" TERM=dumb bash\n"}},
       "",
       false,
       ""},
      {"exec env -i bash typed",
       "/bin/bash",
       {{".bashrc", "INNER=1\n"}},
       "exec env -i HOME=\"$HOME\" TERM=dumb PATH=\"$PATH\" bash\n",
       false,
       ""},
      {"bash hook exports another kubeconfig",
       "/bin/bash",
       {{".bashrc", direnv + "PROMPT_COMMAND=zx_env\n"}},
       "cd work\n",
       false,
       ""},
      {"zsh hook exports another kubeconfig",
       "/usr/bin/zsh",
       {{".zshrc", direnv + "precmd_functions+=(zx_env)\n"}},
       "cd work\n",
       false,
       ""},
      {"bashrc adds to PROMPT_COMMAND as an array",
       "/bin/bash",
       {{".bashrc", other + "PROMPT_COMMAND+=('echo hook-ran-$((1+1))')\n"}},
       "",
       true,
       "hook-ran-2"},
      {"bashrc appends after a semicolon",
       "/bin/bash",
       {{".bashrc", other + "PROMPT_COMMAND=\"$PROMPT_COMMAND;echo hook-ran-$((1+2))\"\n"}},
       "",
       true,
       "hook-ran-3"},
      {"bashrc sets nounset",
       "/bin/bash",
       {{".bashrc", other + "set -u\nPROMPT_COMMAND+=('echo hook-ran-$((2+3))')\n"}},
       "",
       true,
       "hook-ran-5"},
      // The hook stood where the inherited command was: that command is given back there, "&"
      // and all.
      {"an inherited PROMPT_COMMAND that a bashrc builds on",
       "/bin/bash",
       {{".bashrc", other + "PROMPT_COMMAND=\"echo own-$((3+3)); $PROMPT_COMMAND\"\n"}},
       "",
       true,
       "inherited-7&",
       {"PROMPT_COMMAND=echo inherited-$((3+4))\\& && true"}},
      {"bashrc makes PROMPT_COMMAND read-only",
       "/bin/bash",
       {{".bashrc", other + "readonly PROMPT_COMMAND='echo hook-ran-$((4+4))'\n"}},
       "",
       true,
       "hook-ran-8"},
      {"bashrc sets several entries under nounset",
       "/bin/bash",
       {{".bashrc", other + "set -u\nPROMPT_COMMAND=('echo one-$((4+5))' 'echo two-$((5+5))')\n"}},
       "",
       true,
       "two-10"},
      {"bashrc unsets KUBECONFIG, declares one, and has a DEBUG trap",
       "/bin/bash",
       {{".bashrc", "unset KUBECONFIG\ndeclare -x KUBECONFIG=\"$HOME/.kube/config\"\n"
                    "trap 'true' DEBUG\n"}},
       "",
       true,
       ""},
      {"bashrc execs env with another KUBECONFIG and bash",
       "/bin/bash",
       {{".bashrc", "[ -z \"$INNER\" ] && INNER=1 exec env KUBECONFIG=\"$HOME/.kube/config\" bash\n"}},
       "",
       true,
       ""},
      {"zsh add-zsh-hook exports another kubeconfig",
       "/usr/bin/zsh",
       {{".zshrc", direnv + "autoload -Uz add-zsh-hook\nadd-zsh-hook precmd zx_env\n"}},
       "cd work\n",
       false,
       ""},
      {"bashrc exports another kubeconfig, then execs zsh -f",
       "/bin/bash",
       {{".bashrc", other + "exec zsh -f\n"}},
       "",
       false,
       ""},
      {"bashrc exports another kubeconfig, then execs zsh +o rcs",
       "/bin/bash",
       {{".bashrc", other + "exec zsh +o rcs\n"}},
       "",
       false,
       ""},
      {"bashrc sets an array, then execs bash, which sets it again",
       "/bin/bash",
       {{".bashrc", other + "PROMPT_COMMAND=('echo hook-ran-$((2+2))')\n" + again}},
       "",
       false,
       "hook-ran-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = Home(c.name, c.files);
    std::vector<std::string> base = Env(home);
    base.insert(base.end(), c.env.begin(), c.env.end());
    auto held = file_->HoldShell(c.shell, base, false);
    ASSERT_TRUE(held.ok()) << held.error().what();
    std::vector<std::string> argv = {c.shell};
    argv.insert(argv.end(), held->args.begin(), held->args.end());
    HoldWatch watch = file_->Watch();
    const std::string out =
        OnTerminal(argv, held->env, home,
                   c.typed + "kubectl config current-context\nfalse\necho \"status=$?\"\nexit\n", &watch);
    // kubectl's answer, on a line of its own or after a prompt that the typed input's echo left
    // empty.
    auto answer = [&out](const std::string& context) {
      for (size_t at = out.find(context + "\r\n"); at != std::string::npos;
           at = out.find(context + "\r\n", at + 1)) {
        if (at > 0 && (out[at - 1] == '\n' || out[at - 1] == ' ')) return at;
      }
      return std::string::npos;
    };
    const size_t kubectl = answer(c.stays ? "prod" : "dev");
    ASSERT_NE(kubectl, std::string::npos) << out;
    EXPECT_EQ(answer(c.stays ? "dev" : "prod"), std::string::npos) << out;
    const size_t notice = out.find("[kubectl in this terminal now uses " + home + "/.kube/config (context \"dev\"), not this terminal's context \"prod\"");
    if (c.stays) {
      EXPECT_EQ(out.find("[kubectl in this terminal"), std::string::npos) << out;
      EXPECT_EQ(out.find("was started without"), std::string::npos) << out;
    } else {
      const size_t said = std::min(notice, out.find("was started without the terminal's start-up"));
      EXPECT_LT(said, kubectl) << out;
      // Once, not at every prompt or line typed.
      size_t told = 0;
      for (size_t at = out.find("\x1b[2m["); at != std::string::npos; at = out.find("\x1b[2m[", at + 1)) {
        ++told;
      }
      EXPECT_EQ(told, 1u) << out;
    }
    EXPECT_NE(out.find("status=1\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("syntax error"), std::string::npos) << out;
    EXPECT_EQ(out.find("unbound variable"), std::string::npos) << out;
    EXPECT_EQ(out.find("readonly variable"), std::string::npos) << out;
    if (!c.hook.empty()) {
      EXPECT_NE(out.find(c.hook + "\r\n"), std::string::npos) << out;
    }
  }
}

// A folder handed to a window belongs to the window: while the process recorded in it runs, no
// sweep removes it, though the process that wrote it has gone.
TEST(PrivateKubeconfig, SweepKeepsAFolderWhoseHolderRuns) {
  TempHome home;
  const std::string root = (home.dir() / "kubeconfigs").string();
  std::filesystem::create_directories(root + "/999999999-held");
  home.Write("kubeconfigs/999999999-held/config", "x");
  ASSERT_TRUE(PrivateKubeconfig::RecordHolder(root + "/999999999-held", ::getpid()).ok());
  std::filesystem::create_directories(root + "/999999998-gone");
  home.Write("kubeconfigs/999999998-gone/holder", "999999997\n");

  EXPECT_EQ(PrivateKubeconfig::RemoveStale(root), 1u);
  EXPECT_TRUE(std::filesystem::exists(root + "/999999999-held/config"));
  EXPECT_FALSE(std::filesystem::exists(root + "/999999998-gone"));
}

TEST(PrivateKubeconfig, ClosesARootOthersCouldEnter) {
  TempHome home;
  const std::string root = (home.dir() / "open").string();
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0777);
  auto file = PrivateKubeconfig::Write(root, Kubeconfig{});
  ASSERT_TRUE(file.ok()) << file.error().what();
  EXPECT_EQ(ModeOf(root), 0700u);

  const std::string not_a_folder = home.Write("plain", "x");
  auto refused = PrivateKubeconfig::Write(not_a_folder, Kubeconfig{});
  ASSERT_FALSE(refused.ok());
}

}  // namespace
}  // namespace zx::kube
