#include "companions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace app_lib {
namespace {

namespace fs = std::filesystem;

TEST(CompanionsTest, ChildPathKeepsOwnOrderAndAddsExistingExtras) {
  std::set<std::string> existing = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"};
  auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  auto extras = ExtraPathFolders(std::nullopt);
  EXPECT_EQ(BuildChildPath(std::string("/usr/bin:/bin"), extras, exists),
            "/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin");
  EXPECT_EQ(
      BuildChildPath(std::string("/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin"), extras, exists),
      "/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin");
  // No normalisation: "/usr/bin/" is not "/usr/bin".
  EXPECT_EQ(BuildChildPath(std::string("/usr/bin/"), extras, exists),
            "/usr/bin/:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");
  // Empty and relative entries would run programs from the working folder.
  EXPECT_EQ(BuildChildPath(std::string(":.:bin:/bin"), extras, exists),
            "/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin");
  EXPECT_EQ(BuildChildPath(std::nullopt, extras, exists),
            "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");

  auto with_home = ExtraPathFolders(std::string("/h"));
  ASSERT_EQ(with_home.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(with_home.begin() + 9, with_home.end()),
            (std::vector<std::string>{"/h/go/bin", "/h/.cargo/bin", "/h/.local/bin", "/h/bin",
                                      "/h/.npm-global/bin"}));
}

TEST(CompanionsTest, LayoutAndCleanup) {
  ::setenv("ZEPHRANOX_RESOURCES_DIR", "/r", 1);
  ::setenv("ZEPHRANOX_COMPANION_WAIT_MS", "5", 1);
  auto cs = Companions();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].name, "orchestrator");
  EXPECT_TRUE(cs[0].path.starts_with("/r/bin/orchestrator/zephranox-orchestrator-")) << cs[0].path;
  EXPECT_TRUE(cs[1].path.starts_with("/r/bin/operator/zephranox-operator-")) << cs[1].path;
  EXPECT_EQ(cs[0].head_start.count(), 5);
  ::unsetenv("ZEPHRANOX_COMPANION_WAIT_MS");
  EXPECT_EQ(Companions()[0].head_start.count(), 10000);
  EXPECT_EQ(Companions()[1].head_start.count(), 1000);
  ::unsetenv("ZEPHRANOX_RESOURCES_DIR");
  EXPECT_EQ(PortCleanupCommand(4688), "lsof -t -iTCP:4688 -sTCP:LISTEN | xargs -r kill -9");
  EXPECT_EQ(CleanupPorts(), (std::vector<int>{4688, 4689}));
}

TEST(CompanionsTest, SpawnWritesFreshLogsAndWidensPath) {
  fs::path dir = fs::temp_directory_path() / ("zx-comp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "standin.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho \"args:$#\"\necho \"path:$PATH\"\necho oops >&2\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::path logs = dir / "logs" / "deep";
  // An earlier, longer log is emptied, not overwritten in place.
  fs::create_directories(logs);
  { std::ofstream(logs / "x.log") << std::string(5000, 'z'); }
  ::setenv("PATH", "/bin", 1);
  auto pid = spawn_hidden_process(script.string(), "x", logs.string());
  ASSERT_TRUE(pid.ok()) << pid.error().what();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::stringstream out, err;
  out << std::ifstream(logs / "x.log").rdbuf();
  err << std::ifstream(logs / "x-error.log").rdbuf();
  EXPECT_TRUE(out.str().starts_with("args:0\npath:/bin:")) << out.str();
  EXPECT_NE(out.str().find(":/usr/bin"), std::string::npos);
  EXPECT_EQ(out.str().find('z'), std::string::npos);
  EXPECT_EQ(err.str(), "oops\n");
  EXPECT_EQ(fs::status(logs / "x.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto missing = spawn_hidden_process((dir / "nope").string(), "y", logs.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app_lib
