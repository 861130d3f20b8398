#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zx::app {

// The asynchronous runtime: a pool of worker threads around one Asio io_context. Commands run
// here; timers (boost::asio::steady_timer on executor()) and coroutines (co_spawn) too.
// Every task runs under one top-level catch: an escaping exception is logged and ends that task.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);  // 0: max(4, hardware threads)
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  boost::asio::io_context& context() { return *io_; }

  // Runs `task` on a worker thread. After Stop() tasks are dropped.
  void Post(std::function<void()> task);

  // Runs `fn` on a worker thread; the future carries its value (or its exception).
  template <typename F>
  auto Spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    Post([task] { (*task)(); });
    return future;
  }

  bool OnWorkerThread() const;

  // Stops accepting work, stops the io_context and waits up to `wait` for the workers to end.
  // Workers still busy after that (blocked in a system call) are left to the process's end.
  // Idempotent.
  void Stop(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

 private:
  struct Shared;
  // Shared with the workers, so a worker left running at exit never outlives it.
  std::shared_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zx::app
