#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include "pkg/kubeconfig/store.h"
#include "zx/base/result.h"
#include "zx/fswatch/watcher.h"

namespace zephranox::kubeconfig {

inline constexpr std::chrono::seconds watchInterval{10};

// One kubeconfig source kept in step with the store: file events re-sync it, and every tick
// re-adds files that dropped out of the watch and reloads them. Stops when destroyed.
class FileWatchTask {
 public:
  FileWatchTask(std::shared_ptr<ContextStore> store, std::string paths, int source,
                std::vector<FiledContext> initial, std::chrono::milliseconds interval);
  ~FileWatchTask();
  FileWatchTask(const FileWatchTask&) = delete;
  FileWatchTask& operator=(const FileWatchTask&) = delete;

  // One sync (what a file event runs); exposed for tests.
  zx::Status SyncContexts();

 private:
  void Run();
  // Loads each piece; with `remove`, the contexts this task filed for a readable piece that it
  // no longer holds leave the store (only when the stored record is still this task's).
  zx::Status Reload(bool remove);
  std::vector<std::string> Pieces() const;

  std::shared_ptr<ContextStore> store_;
  const std::string paths_;
  const int source_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;                     // guards filed_ (and serialises syncs)
  std::vector<FiledContext> filed_;   // what this task's paths gave at their last load
  std::atomic<bool> stop_{false};
  std::unique_ptr<zx::fswatch::Watcher> watcher_;  // absent when it could not be created
  std::thread thread_;
};

// Starts the watch task of one source. `initial` is what the start's load filed.
std::unique_ptr<FileWatchTask> LoadAndWatchFiles(std::shared_ptr<ContextStore> store,
                                                 const std::string& paths, int source,
                                                 std::vector<FiledContext> initial = {},
                                                 std::chrono::milliseconds interval = watchInterval);

}  // namespace zephranox::kubeconfig
