/*
 * Runs posted tasks on a fixed set of threads that share one io_context. A work guard keeps the
 * workers waiting while there is nothing to do; Stop drops it, stops the context and waits a
 * bounded time for the workers to leave. Tasks still queued at that point do not run.
 */
#include "zx/app/runtime.h"

#include <algorithm>
#include <exception>
#include <string>

#include "zx/app/log.h"

namespace zx::app {

namespace {
thread_local const void* current_runtime = nullptr;
}

// Counts running workers, so Stop can wait for them with a bound.
struct Runtime::Shared {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;  // guarded by mutex
};

Runtime::Runtime(std::size_t threads)
    : io_(std::make_shared<boost::asio::io_context>()),
      guard_(std::make_unique<
             boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_->get_executor())),
      shared_(std::make_shared<Shared>()) {
  if (threads == 0) threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  shared_->running = threads;
  for (std::size_t i = 0; i < threads; ++i) {
    // Each worker holds its own references to the context and the shared count, so one that Stop
    // detached can finish after the Runtime is gone. Here `this` serves only as an identity for
    // OnWorkerThread and is not dereferenced.
    threads_.emplace_back([this, io = io_, shared = shared_] {
      current_runtime = this;
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          LogError(kFrameworkLogTarget, std::string("runtime task failed: ") + e.what());
        } catch (...) {
          LogError(kFrameworkLogTarget, "runtime task failed");
        }
      }
      std::lock_guard lock(shared->mutex);
      --shared->running;
      shared->done.notify_all();
    });
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Post(std::function<void()> task) {
  if (stopped_.load()) return;
  boost::asio::post(*io_, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      LogError(kFrameworkLogTarget, std::string("runtime task failed: ") + e.what());
    } catch (...) {
      LogError(kFrameworkLogTarget, "runtime task failed");
    }
  });
}

bool Runtime::OnWorkerThread() const { return current_runtime == this; }

void Runtime::Stop(std::chrono::milliseconds wait) {
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_->stop();
  bool all_done;
  {
    std::unique_lock lock(shared_->mutex);
    // When a task calls Stop, its own worker still counts as running, so the wait lasts its full
    // time and the loop below detaches every thread.
    all_done = shared_->done.wait_for(lock, wait, [&] { return shared_->running == 0; });
  }
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (all_done) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
}

}  // namespace zx::app
