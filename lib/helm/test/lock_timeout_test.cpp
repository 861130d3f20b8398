// The default wait for the repositories file's lock: 30 s, then the change fails and the file
// stays as it was. Slow by nature; labelled "slow".
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "zx/base/atomic_file.h"
#include "zx/base/subprocess.h"
#include "zx/helm/repo_file.h"
#include "zx/helm/settings.h"

namespace zx::helm {
namespace {

// Passes no RepoFileOptions, so the wait being measured is the built-in one.
TEST(HelmRepoFileSlow, GivesUpAfterThirtySeconds) {
  std::string t = (std::filesystem::temp_directory_path() / "zx-helm-lock-XXXXXX").string();
  const std::string dir = ::mkdtemp(t.data());
  const std::string path = dir + "/repositories.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, "repositories: []\n").ok());
  // 45 s covers the probing below, about 5 s at most, and the 30 s wait after it, so the lock is
  // not released early.
  auto holder = Subprocess({"flock", LockPath(path), "sleep", "45"}).Start();
  ASSERT_TRUE(holder.ok());
  for (int i = 0; i < 500; ++i) {
    int fd = ::open(LockPath(path).c_str(), O_RDWR);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (held) break;
    ::usleep(10000);
  }
  // The clock starts only once the holder has been given time to take the lock, so the probing is
  // not counted as waiting.
  const auto start = std::chrono::steady_clock::now();
  Status s = ChangeRepoFile(path, [](RepoFile& f) -> Result<bool> {
    f.Upsert("x", "https://x.example");
    return true;
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), ErrorCode::kDeadlineExceeded);
  // Asks for 29 s and not 30, which leaves a second of slack in the timing.
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_EQ(*ReadFile(path), "repositories: []\n");
  holder->Terminate(std::chrono::seconds(1));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zx::helm
