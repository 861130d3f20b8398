/*
 * Checks how a folder, an optional command and a shell family become a launch plan (an app name, a
 * program and its arguments), and how such a plan is started. The script and quoting tests pin the
 * AppleScript text and the shell word down to the character. The plan tests compare argument lists
 * directly, with a fake program lookup for Linux, so no terminal has to be installed. Real
 * processes run only in the quoting round trip and in the start test.
 */
#include "terminal/external_terminal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>

namespace app_lib::terminal {
namespace {

// What `sh -c` makes of a quoted word: the word must come back whole.
std::string ShellEcho(const std::string& quoted) {
  // The word is pasted in unchanged, so the shell itself does the unquoting. printf %s adds no
  // newline, which lets the output be compared with the folder directly.
  std::string cmd = "printf %s " + quoted;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ExternalTerminalTest, ScriptsAreExactAndWellFormed) {
  // Indentation is part of the expected text: 28 spaces inside the tell block, 32 inside the
  // nested iTerm block, 24 before the last end tell.
  std::string pad28(28, ' '), pad32(32, ' '), pad24(24, ' ');
  EXPECT_EQ(TerminalScript("/tmp/a b", std::string("ls -l"), ShellFamily::kPosix),
            "tell application \"Terminal\"\n" + pad28 + "do script \"cd '/tmp/a b' && ls -l\"\n" +
                pad28 + "activate\n" + pad24 + "end tell");
  EXPECT_EQ(ITermScript("/w", std::nullopt, ShellFamily::kPosix),
            "tell application \"iTerm\"\n" + pad28 + "create window with default profile\n" +
                pad28 + "tell current session of current window\n" + pad32 +
                "write text \"cd '/w'\"\n" + pad28 + "end tell\n" + pad24 + "end tell");
  // Quotes and backslashes in folder and command cannot end the AppleScript string.
  std::string quoted =
      TerminalScript("/it's \"x\"", std::string("echo \"a\\b\""), ShellFamily::kPosix);
  // Two layers of escaping add up here. Shell quoting turns the ' of it's into '\'' and
  // AppleScript escaping then doubles that backslash and puts one before each double quote.
  EXPECT_EQ(quoted.substr(quoted.find("do script")),
            "do script \"cd '/it'\\\\''s \\\"x\\\"' && echo \\\"a\\\\b\\\"\"\n" + pad28 +
                "activate\n" + pad24 + "end tell");
  // An empty command is placed as given.
  EXPECT_NE(TerminalScript("/w", std::string(""), ShellFamily::kPosix).find("\"cd '/w' && \""),
            std::string::npos);
}

TEST(ExternalTerminalTest, FolderStaysOneWordForEachShellFamily) {
  for (std::string folder : {"/tmp/a b", "/it's", "x\\';touch pwned;'", "$(id)`id`", "a\"b"}) {
    EXPECT_EQ(ShellEcho(QuoteForShell(folder, ShellFamily::kPosix)), folder);
  }
  // fish reads \' and \\ inside single quotes.
  EXPECT_EQ(QuoteForShell("x\\';touch pwned;'", ShellFamily::kFish), "'x\\\\\\';touch pwned;\\''");
  EXPECT_EQ(FamilyOf("/usr/bin/fish"), ShellFamily::kFish);
  // Only the program's name counts: fish inside a directory name does not select the fish family.
  EXPECT_EQ(FamilyOf("/opt/fishy/bin/bash"), ShellFamily::kPosix);
}

TEST(ExternalTerminalTest, MacPlansByTerminalType) {
  auto iterm = MacLaunchPlan("iterm", "/w", std::nullopt, ShellFamily::kPosix);
  EXPECT_EQ(iterm.app, "iTerm");
  EXPECT_EQ(iterm.program, "osascript");
  EXPECT_EQ(MacLaunchPlan("iTerm", "/w", std::nullopt, ShellFamily::kPosix).app, "iTerm");
  // Unrecognised names fall back to Terminal, the empty one included. Alacritty with a capital A
  // is among them, although iterm and iTerm are both accepted.
  for (const char* other : {"Terminal", "Alacritty", "", "xterm"}) {
    auto p = MacLaunchPlan(other, "/w", std::nullopt, ShellFamily::kPosix);
    EXPECT_EQ(p.app, "Terminal") << other;
    EXPECT_EQ(p.args.at(0), "-e");
  }
  auto ala =
      MacLaunchPlan("alacritty", "/w d", std::string("kubectl get pods -A"), ShellFamily::kPosix);
  EXPECT_EQ(ala.program, "open");
  // The folder travels as one argument, so its space needs no quoting. The command is one argument
  // too, and /bin/sh -c splits it into words.
  EXPECT_EQ(ala.args,
            (std::vector<std::string>{"-n", "-a", "Alacritty", "--args", "--working-directory",
                                      "/w d", "-e", "/bin/sh", "-c", "kubectl get pods -A"}));
  // Without a command the last four arguments drop out, from -e on, which leaves 6 of the 10
  // above.
  EXPECT_EQ(MacLaunchPlan("alacritty", "/w", std::nullopt, ShellFamily::kPosix).args.size(), 6u);
}

TEST(ExternalTerminalTest, LinuxPlansUseEmulatorsOnPath) {
  auto only = [](std::set<std::string> names) {
    // The set is captured by copy because this lambda outlives the call that made it.
    return [names](const std::string& n) -> std::optional<std::string> {
      if (names.count(n)) return "/usr/bin/" + n;
      return std::nullopt;
    };
  };
  auto ala = LinuxLaunchPlan("alacritty", "/w", std::string("top"), only({"alacritty", "xterm"}));
  ASSERT_TRUE(ala);
  EXPECT_EQ(ala->program, "/usr/bin/alacritty");
  EXPECT_EQ(ala->args,
            (std::vector<std::string>{"--working-directory", "/w", "-e", "/bin/sh", "-c", "top"}));
  // Alacritty has no fallback: an installed xterm does not stand in for it.
  EXPECT_FALSE(LinuxLaunchPlan("alacritty", "/w", std::nullopt, only({"xterm"})));

  // A macOS name still gets an emulator here, and app keeps the requested name. In the arguments
  // the sh after the script fills $0, so the folder lands in $1 and its quote needs no escaping.
  auto xterm = LinuxLaunchPlan("iTerm", "/it's", std::string("echo hi"), only({"xterm"}));
  ASSERT_TRUE(xterm);
  EXPECT_EQ(xterm->app, "iTerm");
  EXPECT_EQ(xterm->program, "/usr/bin/xterm");
  // The folder is an argument of its own ($1), never part of the script.
  EXPECT_EQ(xterm->args,
            (std::vector<std::string>{"-e", "/bin/sh", "-c",
                                      "cd -- \"$1\" || exit 1; echo hi; exec \"${SHELL:-/bin/sh}\"",
                                      "sh", "/it's"}));
  auto gnome = LinuxLaunchPlan("Terminal", "/w", std::nullopt, only({"gnome-terminal", "xterm"}));
  ASSERT_TRUE(gnome);
  EXPECT_EQ(gnome->args.at(0), "--working-directory=/w");
  EXPECT_EQ(gnome->args.at(1), "--");
  EXPECT_EQ(LinuxLaunchPlan("Terminal", "/w", std::nullopt, only({"x-terminal-emulator", "xterm"}))
                ->program,
            "/usr/bin/x-terminal-emulator");
  EXPECT_FALSE(LinuxLaunchPlan("Terminal", "/w", std::nullopt, only({})));
}

TEST(ExternalTerminalTest, StartFailureCarriesTheErrorText) {
  // The missing program is reported by StartDetached itself, with the system's error text. The
  // bare name true then shows that PATH is searched.
  auto st = StartDetached({"Terminal", "/no/such/program", {}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "No such file or directory");
  EXPECT_TRUE(StartDetached({"Terminal", "true", {}}).ok());
}

}  // namespace
}  // namespace app_lib::terminal
