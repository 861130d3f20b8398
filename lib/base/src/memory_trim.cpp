#include "zx/base/memory_trim.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zx {
namespace {

class Trimmer {
 public:
  void Ask() {
    std::lock_guard lock(mu_);
    last_ask_ = std::chrono::steady_clock::now();
    asked_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
  }
  ~Trimmer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || asked_; });
      if (stop_) return;
      // Quiet for a moment: the rest of a run of closes comes first.
      while (!stop_ && std::chrono::steady_clock::now() - last_ask_ < 300ms)
        cv_.wait_for(lock, 300ms);
      if (stop_) return;
      asked_ = false;
      lock.unlock();
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
      lock.lock();
      cv_.wait_for(lock, 1s, [&] { return stop_; });  // at most one trim a second
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;                           // guarded by mu_
  bool stop_ = false;                            // guarded by mu_
  std::chrono::steady_clock::time_point last_ask_;  // guarded by mu_
  std::thread thread_;                           // started under mu_
};

}  // namespace

void ReleaseFreedMemorySoon() {
  static Trimmer trimmer;
  trimmer.Ask();
}

}  // namespace zx
