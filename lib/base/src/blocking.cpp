#include "zx/base/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zx {

struct BlockingPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  bool stopping = false;                    // guarded by mu
  std::vector<std::thread> threads;
  std::once_flag joined;

  void Loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; nothing may end a worker thread.
      }
    }
  }
};

BlockingPool::BlockingPool(size_t threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->Loop(); });
}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->queue.push_back(std::move(job));
      impl_->cv.notify_one();
      return;
    }
  }
  // After Stop the job runs on the caller's thread, so that no awaiting coroutine hangs.
  try {
    job();
  } catch (...) {
  }
}

void BlockingPool::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  std::call_once(impl_->joined, [&] {
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
  });
}

size_t BlockingPool::threads() const { return impl_->threads.size(); }

namespace {

size_t DefaultBlockingThreads() {
  return std::max<size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

namespace detail {

struct SharedBlockingPool {
  std::once_flag made;
  std::unique_ptr<BlockingPool> pool;

  BlockingPool& Get() {
    std::call_once(made, [&] { pool = std::make_unique<BlockingPool>(DefaultBlockingThreads()); });
    return *pool;
  }
  // Runs once no thread of the io_contexts that share it runs any more.
  void Stop() {
    if (pool) pool->Stop();
  }
};

std::shared_ptr<SharedBlockingPool> MakeSharedBlockingPool() {
  return std::make_shared<SharedBlockingPool>();
}

}  // namespace detail

namespace {

// The blocking pool of an io_context, made on first use and joined when the io_context is
// destroyed; or one that several io_contexts share.
class BlockingService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& ctx)
      : BlockingService(ctx, detail::MakeSharedBlockingPool()) {}
  BlockingService(asio::execution_context& ctx, std::shared_ptr<detail::SharedBlockingPool> pool)
      : asio::execution_context::service(ctx), pool_(std::move(pool)) {}

  BlockingPool& pool() { return pool_->Get(); }

 private:
  void shutdown() override { pool_->Stop(); }
  std::shared_ptr<detail::SharedBlockingPool> pool_;
};

}  // namespace

namespace detail {

void ShareBlockingPool(asio::execution_context& context, std::shared_ptr<SharedBlockingPool> pool) {
  asio::make_service<BlockingService>(context, std::move(pool));
}

Task<void> RunOnPool(BlockingPool* pool, std::function<void()> job) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (pool == nullptr) {
    pool =
        &asio::use_service<BlockingService>(asio::query(executor, asio::execution::context)).pool();
  }
  auto initiation = [pool, executor](auto handler, std::function<void()> work) {
    using H = decltype(handler);
    auto shared = std::make_shared<H>(std::move(handler));
    auto guard = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(executor);
    pool->Post([shared, guard, work = std::move(work)]() mutable {
      try {
        work();
      } catch (...) {
      }
      // Once the handler is posted, the awaiting coroutine may end and its io_context go at any
      // moment: the handler and the work guard move with it, and the work is given back on the
      // io_context's own thread, not from here.
      auto target = asio::get_associated_executor(*shared, guard->get_executor());
      asio::post(target, [shared = std::move(shared), guard = std::move(guard)] {
        (*shared)();
        guard->reset();
      });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      std::move(initiation), asio::use_awaitable, std::move(job));
}

}  // namespace detail

}  // namespace zx
