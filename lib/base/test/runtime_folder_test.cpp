// The user's private runtime folder: where it is, and what it takes to be private.
#include "zx/base/runtime_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zx/testing/other_user.h"

namespace zx {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  explicit TempFolder(mode_t mode = 0700) {
    std::string templ = (fs::temp_directory_path() / "zx-runtime-XXXXXX").string();
    if (::mkdtemp(templ.data())) path = templ;
    ::chmod(path.c_str(), mode);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// HOME and XDG_RUNTIME_DIR for one test.
class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  TempFolder home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(RuntimeFolder, TheRuntimeDirectoryWhenPrivateElseAFolderInTheHome) {
  const fs::path own = home_.path / ".cache/zephranox/run";
  EXPECT_EQ(RuntimeFolderPlace(), own.string());
  auto made = PrivateRuntimeFolder();
  ASSERT_TRUE(made.ok()) << made.error().what();
  EXPECT_EQ(*made, own.string());
  EXPECT_EQ(ModeOf(own), 0700u);

  TempFolder runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  EXPECT_EQ(RuntimeFolderPlace(), (runtime.path / "zephranox").string());
  // A runtime directory that others may enter, or a relative one, is not used.
  ::chmod(runtime.path.c_str(), 0755);
  EXPECT_EQ(RuntimeFolderPlace(), own.string());
  ::setenv("XDG_RUNTIME_DIR", "run", 1);
  EXPECT_EQ(RuntimeFolderPlace(), own.string());
}

TEST_F(RuntimeFolder, OnlyAFolderOfTheAccountsOwnThatOthersCannotEnterIsPrivate) {
  const fs::path dir = home_.path / "run";
  ASSERT_TRUE(PrivateFolder(dir.string()).ok());
  // Ours, but opened to others: closed again.
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(PrivateFolder(dir.string()).ok());
  EXPECT_EQ(ModeOf(dir), 0700u);

  // A link in its place, or a file, is refused; the error names the folder and what to do.
  fs::remove(dir);
  fs::create_directory_symlink(home_.path, dir);
  for (int i = 0; i < 2; ++i) {
    auto st = PrivateFolder(dir.string());
    ASSERT_FALSE(st.ok());
    const std::string text = st.error().what();
    EXPECT_NE(text.find(dir.string() + " is not private"), std::string::npos) << text;
    EXPECT_NE(text.find("set XDG_RUNTIME_DIR"), std::string::npos) << text;
    fs::remove(dir);
    ::close(::creat(dir.c_str(), 0600));
  }
}

// The folder is made by another account before the user's own program runs.
TEST_F(RuntimeFolder, AFolderOfAnotherAccountIsRefusedNamingItsOwner) {
  ZX_SKIP_UNLESS_OTHER_USER();
  TempFolder shared(01777);
  const fs::path dir = shared.path / "taken";
  auto stranger = zx::testing::OtherUserProcess::Start([&dir](int fd) {
    if (::mkdir(dir.c_str(), 0777) != 0) return 2;
    ::chmod(dir.c_str(), 0777);
    zx::testing::WriteLine(fd, "made");
    return 0;
  });
  ASSERT_TRUE(stranger.ok()) << stranger.error().what();
  ASSERT_EQ((*stranger)->ReadLine(), "made");
  ASSERT_EQ((*stranger)->Wait(), 0);
  auto st = PrivateFolder(dir.string());
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().what();
  EXPECT_NE(text.find("the folder " + dir.string() +
                      " is not private: it belongs to another "
                      "account (uid " +
                      std::to_string(zx::testing::kNobodyUid) + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("remove it, or set XDG_RUNTIME_DIR"), std::string::npos) << text;
}

}  // namespace
}  // namespace zx
