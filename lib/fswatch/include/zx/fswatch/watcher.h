#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zx/base/result.h"

// Change notification for single files. A watched file that is removed or renamed away drops
// out of the watch list (its last event says so); add it again once it exists.
namespace zx::fswatch {

enum Op : uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
};

struct Event {
  std::string path;  // the watched path
  uint32_t ops = 0;  // Op bits
};

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> Create();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches one file (or folder) at `path` as given.
  Status Add(const std::string& path);
  bool Watching(const std::string& path) const;
  std::vector<std::string> WatchList() const;

  // Waits until events arrive, `timeout` passes (empty result) or Close() is called (error
  // with code() kClosed).
  Result<std::vector<Event>> Wait(std::chrono::milliseconds timeout);
  // Wakes a Wait in progress and makes later ones fail. Thread-safe.
  void Close();

 private:
  Watcher(int inotify_fd, int wake_fd);
  const int fd_;
  const int wake_fd_;
  mutable std::mutex mu_;             // guards the maps
  std::map<int, std::string> by_wd_;  // watch descriptor -> path
  std::map<std::string, int> by_path_;
};

}  // namespace zx::fswatch
