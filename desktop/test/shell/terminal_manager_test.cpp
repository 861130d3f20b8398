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
                      bool* closed = nullptr) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = m.ReadFromPty(id);
    if (!r) {
      if (closed) *closed = r.error().what() == "PTY session closed";
      break;
    }
    all += *r;
    if (!needle.empty() && all.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  return all;
}

class TerminalManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("zx-term-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ENV", "", 1);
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

TEST_F(TerminalManagerTest, CloseEndsAProgramThatIgnoresHangUp) {
  TerminalManager m;
  auto info = m.CreateLocalShell(
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("/bin/sh")});
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(m.WriteToPty(info->id, "trap '' HUP; echo $$ > pid; echo rea''dy; sleep 600\r").ok());
  PollUntil(m, info->id, "ready");
  pid_t pid = std::stoi(std::filesystem::exists(home_ / "pid") ? [&] {
    std::ifstream f(home_ / "pid");
    std::string s;
    f >> s;
    return s;
  }() : "0");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(m.CloseSession(info->id).ok());
  // The shell was our child and is reaped: no process, not even a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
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
  EXPECT_EQ(ShellArgs("/usr/local/bin/bash"), (std::vector<std::string>{"--login", "-i"}));
  EXPECT_EQ(ShellArgs("/opt/homebrew/bin/fish"), std::vector<std::string>{"--interactive"});
  EXPECT_EQ(ShellArgs("/bin/sh"), std::vector<std::string>{});
  EXPECT_EQ(ShellArgs("/opt/zsh/bash"), std::vector<std::string>{"-i"});
}

}  // namespace
}  // namespace app_lib::terminal
