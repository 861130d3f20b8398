/*
 * Exercises Watcher on a real temporary file: writing, removing, replacing by rename, and closing.
 * The fixture creates the file and the watcher, and WaitFor keeps calling Wait, which both
 * delivers events and updates the watch list.
 */
#include "zx/fswatch/watcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zx::fswatch {
namespace {

namespace fs = std::filesystem;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "fswatch-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    file_ = (dir_ / "config").string();
    std::ofstream(file_) << "a\n";
    auto w = Watcher::Create();
    ASSERT_TRUE(w.ok());
    watcher_ = std::move(*w);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for events until one of `path` carries `op`.
  bool WaitFor(uint32_t op) {
    // At most 50 waits of 100 ms, about 5 seconds. `op` may combine bits; one match is enough.
    for (int i = 0; i < 50; ++i) {
      auto events = watcher_->Wait(std::chrono::milliseconds(100));
      if (!events.ok()) return false;
      for (const auto& e : *events)
        if (e.path == file_ && (e.ops & op)) return true;
    }
    return false;
  }

  fs::path dir_;
  std::string file_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, WriteAndRemoveOfAWatchedFile) {
  ASSERT_TRUE(watcher_->Add(file_).ok());
  EXPECT_EQ(watcher_->WatchList(), std::vector<std::string>{file_});
  std::ofstream(file_, std::ios::app) << "b\n";
  EXPECT_TRUE(WaitFor(kWrite));
  fs::remove(file_);
  EXPECT_TRUE(WaitFor(kRemove));
  // A removed file leaves the watch list until it is added again.
  EXPECT_TRUE(watcher_->WatchList().empty());
  // The path no longer exists, so inotify refuses it.
  EXPECT_FALSE(watcher_->Add(file_).ok());
  std::ofstream(file_) << "c\n";
  EXPECT_TRUE(watcher_->Add(file_).ok());
  EXPECT_TRUE(watcher_->Watching(file_));
}

TEST_F(WatcherTest, ReplacedByRenameLeavesTheList) {
  ASSERT_TRUE(watcher_->Add(file_).ok());
  std::ofstream(dir_ / "tmp") << "new\n";
  fs::rename(dir_ / "tmp", file_);
  // Replacing the file may report a changed link count (kChmod) before its removal, so the loop
  // below keeps waiting until the path is dropped.
  EXPECT_TRUE(WaitFor(kRemove | kRename | kChmod));
  for (int i = 0; i < 20 && watcher_->Watching(file_); ++i)
    (void)watcher_->Wait(std::chrono::milliseconds(50));
  EXPECT_FALSE(watcher_->Watching(file_));
}

TEST_F(WatcherTest, CloseWakesAWait) {
  // Close may run before or during the Wait; both must end in kClosed. A timeout would return an
  // empty success and fail the check.
  std::thread closer([&] { watcher_->Close(); });
  auto r = watcher_->Wait(std::chrono::seconds(30));
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), zx::ErrorCode::kClosed);
}

}  // namespace
}  // namespace zx::fswatch
