/*
 * Checks the opener's string builders: which addresses are accepted for a browser and in what
 * form, how a word is quoted for POSIX shells, fish and AppleScript, and which argument lists
 * start a browser or a terminal on macOS and Linux. Most of this compares strings. One test also
 * runs a built line under sh in a temporary folder and looks at what is left on disk.
 */
#include "pkg/opener/opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "zx/base/subprocess.h"

namespace zephranox::opener {
namespace {

TEST(OpenerTest, ExternalAddresses) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: "Invalid URL format"
  } cases[] = {
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"HTTP://Example.com", "HTTP://Example.com"},
      {"example.com", "https://example.com"},
      {"example.com/docs/page", "https://example.com/docs/page"},
      {"mailto:help@example.com?subject=Hi&body=x%20y",
       "mailto:help@example.com?subject=Hi&body=x%20y"},
      {"http://", nullptr},
      {"https://", nullptr},
      {"file:///etc/passwd", nullptr},
      {"/Applications", nullptr},
      {"javascript:alert(1)", nullptr},
      {"zxapp://localhost/index.html", nullptr},
      {"two words", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ExternalAddress(c.value);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.value << " gave " << *got;
      EXPECT_EQ(got.error().what(), "Invalid URL format");
    } else {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OpenerTest, QuotingPerShell) {
  struct Case {
    const char* value;
    const char* posix;
    const char* fish;
  } cases[] = {
      {"dev", "'dev'", "'dev'"},
      {"it's", "'it'\\''s'", "'it\\'s'"},
      {"x\\';touch pwned;'", "'x\\'\\'';touch pwned;'\\'''", "'x\\\\\\';touch pwned;\\''"},
      {"a b;$c`d`", "'a b;$c`d`'", "'a b;$c`d`'"},
  };
  // POSIX single quotes know no escape, so a quote inside closes the word, adds \' and opens it
  // again: it's becomes 'it'\''s'. In fish \' works inside the quotes, so a backslash must be
  // doubled there too.
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteFor(ShellFamily::kPosix, c.value), c.posix) << c.value;
    EXPECT_EQ(QuoteFor(ShellFamily::kFish, c.value), c.fish) << c.value;
  }
  EXPECT_EQ(AppleScriptString(R"(echo "a\b")"), R"("echo \"a\\b\"")");
}

// The window's shell sees only the private file, the command runs only after it is set, and the
// folder goes when the shell ends; a folder name with quotes in it stays one word.
TEST(OpenerTest, ExternalShellLineSelectsThePrivateFileAndRemovesItAtTheEnd) {
  char tmpl[] = "/tmp/zx-opener-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Left unquoted, this name would run touch in the working folder, and the file looked for below
  // would appear.
  const std::string folder = std::string(tmpl) + "/it's a; $(touch pwned)";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/config";
  std::ofstream(file) << "x";
  auto run = zx::Subprocess({"sh", "-c",
                             ExternalShellLine(file, folder, folder + "/holder",
                                               "printf %s \"$KUBECONFIG\"", ShellFamily::kPosix)})
                 .WorkingFolder(tmpl)
                 .Run();
  ASSERT_TRUE(run.ok()) << run.error().what();
  // printf %s adds no line feed, so the output must equal the path exactly.
  EXPECT_EQ(run->out, file);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(std::string(tmpl) + "/pwned"));
  std::filesystem::remove_all(tmpl);

  // fish has no exit trap of this form: the line only selects the file.
  EXPECT_EQ(ExternalShellLine("/k/it's", "/k", "/k/holder", "ls", ShellFamily::kFish),
            "echo $fish_pid > '/k/holder'; export KUBECONFIG='/k/it\\'s' && ls");
}

TEST(OpenerTest, CommandLinesForBothPlatforms) {
  EXPECT_EQ(BrowserCommand(Platform::kMacOS, "https://x"),
            (std::vector<std::string>{"open", "https://x"}));
  EXPECT_EQ(BrowserCommand(Platform::kLinux, "https://x"),
            (std::vector<std::string>{"xdg-open", "https://x"}));
  EXPECT_EQ(
      TerminalCommand(Platform::kMacOS, R"(echo "hi" \n)"),
      (std::vector<std::string>{"osascript", "-e",
                                R"(tell application "Terminal" to do script "echo \"hi\" \\n")"}));
  // The shell started after the command keeps the window open; /bin/sh stands in when SHELL is
  // unset or empty.
  EXPECT_EQ(TerminalCommand(Platform::kLinux, "ls"),
            (std::vector<std::string>{"x-terminal-emulator", "-e", "sh", "-c",
                                      "ls; \"${SHELL:-/bin/sh}\""}));
  EXPECT_EQ(LoginShellFamily(Platform::kLinux), ShellFamily::kPosix);
}

}  // namespace
}  // namespace zephranox::opener
