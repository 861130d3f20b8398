// The terminals' private kubeconfigs live where only the user can make a folder: another
// account that made the folder of the old place under the temporary folder first changes
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_util.h"
#include "zx/kube/private_kubeconfig.h"
#include "zx/testing/other_user.h"

namespace zx::kube {
namespace {

namespace fs = std::filesystem;

TEST(PrivateKubeconfigRoot, AFolderAnotherAccountMadeUnderTmpFirstChangesNothing) {
  ZX_SKIP_UNLESS_OTHER_USER();
  testing::TempHome home;
  char templ[] = "/tmp/zx-shared-tmp-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path shared = templ;
  ::chmod(shared.c_str(), 01777);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir =
      tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", shared.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");

  // Where the kubeconfigs were kept without a runtime directory, taken first by nobody.
  const fs::path old = shared / ("zephranox-kubeconfigs-" + std::to_string(::getuid()));
  auto stranger = zx::testing::OtherUserProcess::Start([&old](int fd) {
    if (::mkdir(old.c_str(), 0777) != 0) return 2;
    ::chmod(old.c_str(), 0777);
    zx::testing::WriteLine(fd, "made");
    return 0;
  });
  ASSERT_TRUE(stranger.ok()) << stranger.error().what();
  ASSERT_EQ((*stranger)->ReadLine(), "made");
  ASSERT_EQ((*stranger)->Wait(), 0);

  const std::string root = DefaultPrivateKubeconfigRoot();
  auto file = PrivateKubeconfig::Write(root, Kubeconfig{});
  EXPECT_TRUE(file.ok()) << file.error().what();
  EXPECT_EQ(root, (home.dir() / ".cache/zephranox/run/kubeconfigs").string());
  if (file.ok()) {
    EXPECT_TRUE(file->path().starts_with(root + "/")) << file->path();
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }

  if (saved_tmpdir)
    ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::error_code ec;
  fs::remove_all(shared, ec);
}

}  // namespace
}  // namespace zx::kube
