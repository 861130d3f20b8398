/*
 * Checks the terminal messages and the shell helpers through their plain functions, without
 * starting a shell or a TerminalManager. The message tests cover the token's form, the exact
 * encoded bytes and which inputs decoding refuses. The shell tests compare whole results or the
 * decisive part of a command line, since one wrong quote changes what a shell runs. Only the
 * user-shell test touches the disk, with a passwd file in a folder of its own.
 */
#include "pkg/terminal/terminal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/terminal/shell.h"

namespace zephranox::terminal {
namespace {

TEST(TerminalMessageTest, ShellTokenIsUrlSafeBase64OfADigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = generateShellToken();
    ASSERT_TRUE(token.ok());
    ASSERT_EQ(token->size(), 44u);
    EXPECT_EQ(token->back(), '=');
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    // The first '=' is also the last of the 44 characters, so there is exactly one padding
    // character.
    EXPECT_EQ(token->find('='), 43u);
    seen.insert(*token);
  }
  // A set drops duplicates, so 50 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TerminalMessageTest, EncodesOneLineWithHtmlCharactersEscaped) {
  EXPECT_EQ(EncodeMessage("stdout", "<a href=\"x\">&\x1b[0m"),
            "{\"type\":\"stdout\",\"data\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u001b[0m\"}\n");
  EXPECT_EQ(EncodeMessage("pong", ""), "{\"type\":\"pong\",\"data\":\"\"}\n");
}

TEST(TerminalMessageTest, DecodesOnlyTextMembers) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    const char* data;
  } cases[] = {
      {R"({"type":"stdin","data":"ls\n"})", true, "stdin", "ls\n"},
      {R"({"type":"ping"})", true, "ping", ""},
      {R"({"type":"resize","data":{"width":1}})", false, "", ""},  // data must be a text
      {R"({"type":7})", false, "", ""},
      {R"([1])", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeTerminalMessage(c.text);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Data, c.data);
  }
  // The text member "x" does no harm because its name is unknown; the same kind of value under
  // "width" is an error.
  auto r = DecodeResize(R"({"width":120,"height":40,"x":"y"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Width, 120);
  EXPECT_EQ(r->Height, 40);
  EXPECT_FALSE(DecodeResize(R"({"width":"wide"})").ok());
}

TEST(ShellTest, DetectsTheUserShell) {
  // The process id in the folder name keeps test runs at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("zx-passwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string passwd = (dir / "passwd").string();
  std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/zsh\n"
                           "empty:x:1:1::/home/empty:\n"
                           "ann:x:2:2::/home/ann:/usr/bin/fish\n"
                           "short:x:3\n";
  const std::string fallback = "/bin/bash";  // bash is on PATH here
  struct Case {
    // nullopt stands for a variable that is not set. An empty shell is treated the same way: both
    // move on to the user's passwd entry, and from there to the fallback.
    std::optional<std::string> shell, user;
    std::string want;
  } cases[] = {
      {"/bin/tcsh", "ann", "/bin/tcsh"},
      {"", "ann", "/usr/bin/fish"},
      {std::nullopt, "root", "/bin/zsh"},
      {std::nullopt, "empty", fallback},  // an empty field is no shell
      {std::nullopt, "short", fallback},
      {std::nullopt, "nobody", fallback},
      {std::nullopt, std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectUserShell({c.shell, c.user, passwd}), c.want) << c.user.value_or("-");
  }
  std::filesystem::remove_all(dir);
}

TEST(ShellTest, QuotesValuesAsOneWord) {
  // A single quote cannot be escaped inside single quotes, so the word is closed, \' is added and
  // the word opens again.
  EXPECT_EQ(ShellWord("it's $x; rm"), "'it'\\''s $x; rm'");
  // In fish both the backslash and the quote are escaped inside the quotes, so a\'b becomes
  // 'a\\\'b'.
  EXPECT_EQ(FishWord("a\\'b"), "'a\\\\\\'b'");
  auto sh = createImprovedShellCommand("/opt/odd'shell", "/nonexistent", {"-i"});
  ASSERT_EQ(sh.size(), 3u);
  EXPECT_EQ(sh[0], "sh");
  EXPECT_NE(sh[2].find("exec '/opt/odd'\\''shell' '-i'"), std::string::npos);
  EXPECT_EQ(createImprovedShellCommand("/usr/local/bin/zsh", "/nonexistent", {})[0], "zsh");
  EXPECT_EQ(createImprovedShellCommand("/usr/bin/fish", "/nonexistent", {})[0], "fish");
  auto bash = createImprovedShellCommand("/bin/bash", "/nonexistent", {"--rcfile", "/r c", "-i"});
  EXPECT_EQ(bash[0], "bash");
  EXPECT_NE(bash[2].find("exec bash '--rcfile' '/r c' '-i'\n"), std::string::npos) << bash[2];
}

TEST(ShellTest, StartLineSetsOnlyWhatTheEnvironmentLacks) {
  // HOME is equal on both sides and is left out. ZDOTDIR is missing and KUBECONFIG differs, so
  // both are set ahead of the command.
  zx::kube::HeldShell held{{"-i"}, {"HOME=/h", "ZDOTDIR=/k/it's", "KUBECONFIG=/k/config"}};
  EXPECT_EQ(ShellStartLine("/usr/bin/zsh", held, {"HOME=/h", "KUBECONFIG=/u/config"}),
            "ZDOTDIR='/k/it'\\''s' KUBECONFIG='/k/config' '/usr/bin/zsh' '-i'");
}

TEST(ShellTest, LaterEnvironmentEntriesWin) {
  // HOME occurs three times: the result keeps the place of the first and the value of the last.
  auto env = MergeEnvironment({"A=1", "HOME=/x", "B=2", "HOME=/y"}, {"HOME=/h", "C=3"});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "HOME=/h", "B=2", "C=3"}));
}

}  // namespace
}  // namespace zephranox::terminal
