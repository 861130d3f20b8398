/*
 * Checks the path rules and the variable reader against fixed maps, so neither the process
 * environment nor the account's user record affects the outcome. A table pairs an environment and
 * a user-record home folder with the locations expected from them, and a separate check covers
 * having no home folder at all. Nothing is created on disk, since resolving only builds texts.
 */
#include "pkg/config/paths.h"

#include <gtest/gtest.h>

namespace zephranox::config {
namespace {

TEST(Paths, EveryLocationFromTheEnvironmentAndTheUserRecord) {
  // The expected texts follow the order of the members in the last declaration, so a new column
  // must be added at the same place in each case. The index and database folders are written for
  // the branch that is not macOS.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string user_home;
    std::string settings_dir, settings_file, workspace, uploads, kubeconfig, index, scanner_db;
  } cases[] = {
      {"home only",
       {{"HOME", "/h"}},
       "/h",
       "/h/.zephranox",
       "/h/.zephranox/settings.json",
       "/h/.zephranox/workspace.json",
       "/h/.zephranox/kubeconfig",
       "/h/.kube/config",
       "/h/.local/share/Zephranox/indices",
       "/h/.cache/zephranox/db"},
      // CONFIG moves the settings folder but not settings.json or the uploads.
      {"CONFIG set",
       {{"HOME", "/h"}, {"CONFIG", "/etc/zx"}},
       "/h",
       "/etc/zx",
       "/h/.zephranox/settings.json",
       "/etc/zx/workspace.json",
       "/h/.zephranox/kubeconfig",
       "/h/.kube/config",
       "/h/.local/share/Zephranox/indices",
       "/h/.cache/zephranox/db"},
      // HOME wins over the user record, for the default kubeconfig too.
      {"HOME differs from the user record",
       {{"HOME", "/tmp/t"}},
       "/home/u",
       "/tmp/t/.zephranox",
       "/tmp/t/.zephranox/settings.json",
       "/tmp/t/.zephranox/workspace.json",
       "/tmp/t/.zephranox/kubeconfig",
       "/tmp/t/.kube/config",
       "/tmp/t/.local/share/Zephranox/indices",
       "/tmp/t/.cache/zephranox/db"},
      {"no HOME",
       {},
       "/home/u",
       "/home/u/.zephranox",
       "/home/u/.zephranox/settings.json",
       "/home/u/.zephranox/workspace.json",
       "/home/u/.zephranox/kubeconfig",
       "/home/u/.kube/config",
       "/home/u/.local/share/Zephranox/indices",
       "/home/u/.cache/zephranox/db"},
      {"XDG folders and an empty CONFIG",
       {{"HOME", "/h"}, {"CONFIG", ""}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
       "",
       "/h/.zephranox",
       "/h/.zephranox/settings.json",
       "/h/.zephranox/workspace.json",
       "/h/.zephranox/kubeconfig",
       "/h/.kube/config",
       "/d/Zephranox/indices",
       "/c/zephranox/db"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure below. The checks do not stop the test, so one run
    // shows every location that differs.
    SCOPED_TRACE(c.name);
    Paths got = ResolvePaths(EnvReader::FromMap(c.env), c.user_home);
    const Paths* p = &got;
    EXPECT_EQ(p->SettingsDir, c.settings_dir);
    EXPECT_EQ(p->SettingsFile, c.settings_file);
    EXPECT_EQ(p->WorkspaceFile, c.workspace);
    // The watcher file has no column of its own; it must sit in whatever settings folder the case
    // expects.
    EXPECT_EQ(p->WatcherFile, c.settings_dir + "/watcher.yaml");
    EXPECT_EQ(p->UploadsDir, c.uploads);
    EXPECT_EQ(p->DefaultKubeconfig, c.kubeconfig);
    EXPECT_EQ(p->SearchIndexDir, c.index);
    EXPECT_EQ(p->ScannerDbDir, c.scanner_db);
  }

  // Without any home folder the settings folder is the working folder's, and what lives under
  // the home folder has no place.
  Paths none = ResolvePaths(EnvReader::FromMap({}), "");
  // The path is relative here, so it depends on the folder the process runs in.
  EXPECT_EQ(none.SettingsDir, ".zephranox");
  EXPECT_EQ(none.WorkspaceFile, ".zephranox/workspace.json");
  EXPECT_EQ(none.SettingsFile, "");
  EXPECT_EQ(none.UploadsDir, "");
  EXPECT_EQ(none.DefaultKubeconfig, "");
  // The index and database folders must be empty as a whole. Joining the suffix to an empty base
  // would give "/Zephranox/indices", a folder under the root.
  EXPECT_EQ(none.SearchIndexDir, "");
  EXPECT_EQ(none.ScannerDbDir, "");
}

TEST(EnvReader, FixedMapAndFallbacks) {
  // Covers two situations that the fallback treats alike: EMPTY is present without content, and
  // OPENCOST_URL is not in the map.
  EnvReader env = EnvReader::FromMap({{"PROMETHEUS_URL", "http://p"}, {"EMPTY", ""}});
  EXPECT_EQ(env.Get("PROMETHEUS_URL"), "http://p");
  // Get keeps unset apart from empty; GetOr below does not.
  EXPECT_FALSE(env.Get("OPENCOST_URL").has_value());
  EXPECT_EQ(env.GetOr("EMPTY", "x"), "x");
  EXPECT_EQ(env.GetOr("OPENCOST_URL", "y"), "y");
}

}  // namespace
}  // namespace zephranox::config
