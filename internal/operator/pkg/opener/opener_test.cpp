#include "pkg/opener/opener.h"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteFor(ShellFamily::kPosix, c.value), c.posix) << c.value;
    EXPECT_EQ(QuoteFor(ShellFamily::kFish, c.value), c.fish) << c.value;
  }
  EXPECT_EQ(AppleScriptString(R"(echo "a\b")"), R"("echo \"a\\b\"")");
}

TEST(OpenerTest, CommandLinesForBothPlatforms) {
  const std::string line =
      ExternalShellLine("/home/u/.kube/config", "o'ne", "kubectl get pods -A", ShellFamily::kPosix);
  EXPECT_EQ(line,
            "export KUBECONFIG='/home/u/.kube/config' && kubectl config use-context -- "
            "'o'\\''ne' && kubectl get pods -A");
  EXPECT_EQ(ExternalShellLine("/k", "a\\b", "ls", ShellFamily::kFish),
            "export KUBECONFIG='/k' && kubectl config use-context -- 'a\\\\b' && ls");

  EXPECT_EQ(BrowserCommand(Platform::kMacOS, "https://x"),
            (std::vector<std::string>{"open", "https://x"}));
  EXPECT_EQ(BrowserCommand(Platform::kLinux, "https://x"),
            (std::vector<std::string>{"xdg-open", "https://x"}));
  EXPECT_EQ(
      TerminalCommand(Platform::kMacOS, R"(echo "hi" \n)"),
      (std::vector<std::string>{"osascript", "-e",
                                R"(tell application "Terminal" to do script "echo \"hi\" \\n")"}));
  EXPECT_EQ(TerminalCommand(Platform::kLinux, "ls"),
            (std::vector<std::string>{"x-terminal-emulator", "-e", "sh", "-c",
                                      "ls; exec \"${SHELL:-/bin/sh}\""}));
  EXPECT_EQ(LoginShellFamily(Platform::kLinux), ShellFamily::kPosix);
}

}  // namespace
}  // namespace zephranox::opener
