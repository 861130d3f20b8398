/*
 * Checks which shells are offered as terminal profiles, in what order, and which one is marked as
 * default. AvailableProfiles takes the user's shell and a lookup function, so the first two tests
 * describe an installed system with plain data. The last test covers shell_exists against the real
 * file system, with the search path passed in as text.
 */
#include "terminal/profiles.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

namespace app_lib::terminal {
namespace {

// Reduces profiles to their ids in the given order. With defaults_only it keeps just the marked
// ones, so an empty result means that no default was set.
std::vector<std::string> Ids(const std::vector<TerminalProfile>& ps, bool defaults_only = false) {
  std::vector<std::string> out;
  for (const auto& p : ps) {
    if (!defaults_only || p.is_default) out.push_back(p.id);
  }
  return out;
}

TEST(ProfilesTest, DefaultsFirstThenTableOrder) {
  // nu is listed only by its bare name, as if it were found through PATH and at none of the fixed
  // locations.
  std::set<std::string> installed = {"/bin/zsh", "/bin/bash", "/usr/local/bin/fish", "/bin/sh",
                                     "nu"};
  auto exists = [&](const std::string& p) { return installed.count(p) > 0; };
  struct Case {
    std::string shell;
    std::vector<std::string> order, defaults;
  };
  const std::vector<Case> cases = {
      {"/bin/bash", {"bash", "zsh", "fish", "sh", "nushell"}, {"bash"}},
      {"/bin/zsh",
       {"zsh", "bash", "fish", "sh", "nushell"},
       {"zsh"}},  // "sh" is not matched inside "zsh"
      {"/bin/ksh", {"zsh", "bash", "fish", "sh", "nushell"}, {}},
      {"/bin/sh", {"sh", "zsh", "bash", "fish", "nushell"}, {"sh"}},
      {"/usr/local/bin/nu", {"nushell", "zsh", "bash", "fish", "sh"}, {"nushell"}},
      // Nushell is recognised by the program's name, not by "nu" anywhere in the path.
      {"/opt/menu/bin/zsh", {"zsh", "bash", "fish", "sh", "nushell"}, {"zsh"}},
      {"/opt/gnu/bin/bash", {"bash", "zsh", "fish", "sh", "nushell"}, {"bash"}},
  };
  // The default goes to the front and the others keep their order. With ksh nothing matches, so no
  // profile is marked. /opt/gnu/bin/bash is not in the installed set, yet bash becomes the
  // default, because the name decides.
  for (const auto& c : cases) {
    auto ps = AvailableProfiles(c.shell, exists);
    EXPECT_EQ(Ids(ps), c.order) << c.shell;
    EXPECT_EQ(Ids(ps, true), c.defaults) << c.shell;
  }
  auto ps = AvailableProfiles("/bin/bash", exists);
  EXPECT_EQ(ps[2].shell_path, "/usr/local/bin/fish");
  EXPECT_EQ(ps[4].shell_path, "nu");  // found only through PATH
  EXPECT_EQ(
      boost::json::serialize(ToJson(ps[0])),
      R"({"id":"bash","name":"bash","shell_path":"/bin/bash","icon":"bash","is_default":true})");
}

TEST(ProfilesTest, MissingShellsAreLeftOut) {
  auto ps = AvailableProfiles("/bin/bash",
                              [](const std::string& p) { return p == "/bin/sh" || p == "bash"; });
  EXPECT_EQ(Ids(ps), (std::vector<std::string>{"bash", "sh"}));
  // No bash file exists in this lookup, so the bare name itself becomes the path.
  EXPECT_EQ(ps[0].shell_path, "bash");
}

TEST(ProfilesTest, ShellExistsLooksAtPathAndFiles) {
  EXPECT_TRUE(shell_exists("/bin/sh", ""));
  // An empty entry between two colons does not end the search: /bin after it is still tried. A
  // full path, as above, needs no search path at all.
  EXPECT_TRUE(shell_exists("sh", "/nonexistent::/bin"));
  EXPECT_FALSE(shell_exists("sh", "/nonexistent"));
  EXPECT_FALSE(shell_exists("no-such-shell-here", "/bin:/usr/bin"));
}

}  // namespace
}  // namespace app_lib::terminal
