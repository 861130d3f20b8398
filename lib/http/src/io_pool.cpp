/*
 * Runs a fixed set of asio contexts with one pool thread each. The constructor makes the contexts
 * with their work guards, Start launches the threads, and Next deals out contexts in turn. The
 * destructor calls Stop, which joins the threads, before it shuts the contexts down.
 */
#include "zx/http/io_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "zx/base/blocking.h"

namespace zx::http {

namespace asio = boost::asio;

// A process pinned to 2 of 16 CPUs gets 2 here. hardware_concurrency may return 0, hence the floor
// of 1.
size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

IoPool::IoPool(size_t threads) : blocking_(zx::detail::MakeSharedBlockingPool()) {
  const size_t n = threads != 0 ? threads : UsableCpus();
  for (size_t i = 0; i < n; ++i) {
    // One thread each (see Context): the scheduler then runs the handlers a thread posts to
    // itself without any lock hand-off or wake-up.
    contexts_.push_back(std::make_unique<Context>());
    zx::detail::ShareBlockingPool(*contexts_.back(), blocking_);
    work_.emplace_back(contexts_.back()->get_executor());
  }
}

IoPool::~IoPool() {
  Stop();
  for (auto& context : contexts_) context->shutdown();
}

asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::Start() {
  if (!threads_.empty()) return;
  for (auto& context : contexts_) {
    threads_.emplace_back([ctx = context.get()] {
      // An exception from a handler leaves run() without stopping the context, so calling it again
      // goes on with the remaining handlers.
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: I/O thread: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "http: I/O thread: unknown exception\n");
        }
      }
    });
  }
}

void IoPool::Stop() {
  for (auto& w : work_) w.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace zx::http
