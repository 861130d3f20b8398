// An external terminal window opened by the built service, kept open across a restart of the
// service: the window's shell stays on its context, whatever the user's start-up files export,
// and its private kubeconfig is there until the window ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "operator_process.h"
#include "test_files.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window: the command the service hands x-terminal-emulator runs in a session of its own,
// reading what the test writes into a FIFO and writing to a file, as a window would show it.
constexpr const char* kWindow =
    "#!/bin/sh\n"
    "[ \"$1\" = -e ] && shift\n"
    "setsid \"$@\" < \"$ZX_WINDOW_IN\" > \"$ZX_WINDOW_OUT\" 2>&1 &\n";

bool Poll(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(ExternalShellProcess, TheWindowKeepsItsContextAcrossARestartOfTheService) {
  TempDir home;
  const fs::path h = home.path();
  auto fake = zx::testing::FakeApiServer::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().what();
  fs::create_directories(h / ".kube");
  ASSERT_TRUE((*fake)->WriteKubeconfig(h / ".kube" / "config").ok());
  // The user's own set-up: another kubeconfig, exported from .bashrc and .profile.
  zx::testing::KubeconfigOptions elsewhere;
  elsewhere.context = "elsewhere";
  ASSERT_TRUE((*fake)->WriteKubeconfig(h / ".kube" / "other", elsewhere).ok());
  const std::string line = "export KUBECONFIG=\"$HOME/.kube/other\"\n";
  std::ofstream(h / ".bashrc") << line;
  std::ofstream(h / ".profile") << line << "[ -n \"$BASH_VERSION\" ] && . ~/.bashrc\n";

  fs::create_directories(h / "stubs");
  std::ofstream(h / "stubs" / "x-terminal-emulator") << kWindow;
  fs::permissions(h / "stubs" / "x-terminal-emulator", fs::perms::owner_all);
  // The session's runtime folder, as the login manager makes it: the account's alone.
  fs::create_directories(h / "run");
  fs::permissions(h / "run", fs::perms::owner_all);
  const fs::path in = h / "window.in", out = h / "window.out";
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  // Held open for writing by the test: the window's shell reads until it is closed.
  int window = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(window, 0);
  auto type = [&](const std::string& text) {
    ASSERT_EQ(::write(window, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };

  const std::map<std::string, std::string> env = {
      {"PATH", (h / "stubs").string() + ":" + std::getenv("PATH")},
      {"SHELL", "/bin/bash"},
      {"XDG_RUNTIME_DIR", (h / "run").string()},
      {"ZX_WINDOW_IN", in.string()},
      {"ZX_WINDOW_OUT", out.string()}};
  const std::vector<std::string> args = {"-port", "0", "-kubeconfig",
                                         (h / ".kube" / "config").string()};
  auto service = std::make_unique<OperatorProcess>(h, args, env);
  auto port = service->WaitForPort();
  ASSERT_TRUE(port) << ::testing::PrintToString(service->StderrLines());
  auto opened = HttpRequest(*port, "POST", "/api/v1/cluster/fake/externalShell",
                            {{"Content-Type", "application/json"}},
                            R"({"command":"kubectl config current-context; echo first-done"})");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  ASSERT_TRUE(Poll([&] { return ReadAll(out).find("first-done") != std::string::npos; }))
      << ReadAll(out);
  EXPECT_NE(ReadAll(out).find("fake\nfirst-done"), std::string::npos) << ReadAll(out);

  // The service goes and comes back; the new one sweeps the folder of private kubeconfigs.
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->WaitForExit());
  service = std::make_unique<OperatorProcess>(h, args, env);
  ASSERT_TRUE(service->WaitForPort()) << ::testing::PrintToString(service->StderrLines());

  // The shell the window was left with: the user's files ran, and its context is the window's.
  type("kubectl config current-context; echo \"kc=$KUBECONFIG\"; echo second$((1+1))\n");
  ASSERT_TRUE(Poll([&] { return ReadAll(out).find("second2") != std::string::npos; }))
      << ReadAll(out);
  const std::string shown = ReadAll(out);
  EXPECT_NE(shown.find("fake\nkc="), std::string::npos) << shown;
  EXPECT_EQ(shown.find("elsewhere"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("current-context is not set"), std::string::npos) << shown;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("kc=(/[^\\n]+)/config\\n"))) << shown;
  const fs::path folder = std::string(m[1]);
  EXPECT_EQ(folder.parent_path().parent_path(), h / "run" / "zephranox");
  EXPECT_TRUE(fs::exists(folder / "config"));

  // The window ends: its folder goes with it.
  ::close(window);
  EXPECT_TRUE(Poll([&] { return !fs::exists(folder); })) << folder;
}

}  // namespace
}  // namespace zephranox::testing
