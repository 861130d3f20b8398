#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace zx {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// A pool of worker threads for blocking work (files, child processes, SQLite). I/O threads never
// run such work; they await it with RunBlocking.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  // Runs the queued jobs that are left and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Post(std::function<void()> job);
  // Stops taking jobs, finishes the queued ones and joins. Idempotent.
  void Stop();
  size_t threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// A blocking pool made on first use, for io_contexts that share one.
struct SharedBlockingPool;
std::shared_ptr<SharedBlockingPool> MakeSharedBlockingPool();
// RunBlocking without a pool, awaited on `context`, runs on `pool`. Call it before the first
// RunBlocking there.
void ShareBlockingPool(boost::asio::execution_context& context,
                       std::shared_ptr<SharedBlockingPool> pool);

// Runs `job` on `pool` (or, when null, on the pool that belongs to the awaiting coroutine's
// io_context, created on first use with max(8, 2 x cores) threads and joined when that
// io_context is destroyed, or the one it shares with others) and resumes the caller on its own
// executor afterwards.
Task<void> RunOnPool(BlockingPool* pool, std::function<void()> job);
}  // namespace detail

// co_await RunBlocking(fn): runs fn() on a worker thread and returns its result. This is the
// one pool for blocking work in the process: every layer awaits it.
// Name a capturing lambda before awaiting (the GCC 12 note in zx/http/task.h):
//   auto read = [path] { return zx::ReadFile(path); };
//   Result<std::string> text = co_await RunBlocking(std::move(read)); An exception
// from fn is rethrown in the awaiting coroutine. fn must not capture references to the
// awaiting coroutine's locals that it writes after the awaiting coroutine could be gone; the
// result itself is kept safely.
template <typename F>
Task<std::invoke_result_t<F>> RunBlocking(BlockingPool* pool, F fn) {
  using R = std::invoke_result_t<F>;
  struct State {
    F fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(State{std::move(fn), {}, nullptr});
  std::function<void()> job = [state] {
    try {
      if constexpr (std::is_void_v<R>) {
        state->fn();
      } else {
        state->result.emplace(state->fn());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
  };
  co_await detail::RunOnPool(pool, std::move(job));
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->result);
}

template <typename F>
Task<std::invoke_result_t<F>> RunBlocking(F fn) {
  return RunBlocking(static_cast<BlockingPool*>(nullptr), std::move(fn));
}

template <typename F>
Task<std::invoke_result_t<F>> RunBlocking(BlockingPool& pool, F fn) {
  return RunBlocking(&pool, std::move(fn));
}

}  // namespace zx
