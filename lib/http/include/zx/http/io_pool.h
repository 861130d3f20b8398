#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zx::detail {
struct SharedBlockingPool;
}  // namespace zx::detail

namespace zx::http {

// The CPUs this process may run on: a CPU set (taskset, a container's cpuset) may allow fewer
// than the machine has, and threads beyond them only contend.
size_t UsableCpus();

// A fixed set of io_contexts, each run by one thread of its own. An object made on one of them
// (a connection, its upstream connections) has all of its work done on that one thread, so a
// request never hands work to, or wakes, another thread.
//
// Blocking work awaited with RunBlocking from any of the contexts goes to one worker pool that
// the contexts share.
//
//   IoPool pool(0);                       // one context per usable CPU
//   tcp::socket s(pool.Next());           // round robin over the contexts
//   pool.Start();
//   ...
//   pool.Stop();                          // stops the contexts and joins their threads
class IoPool {
 public:
  // `threads` 0 means one per CPU the process may run on.
  explicit IoPool(size_t threads);
  // Stop() unless done before. Then the work left on every context is dropped before any
  // context goes, since a handler on one may hold I/O objects of another.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(size_t i) { return *contexts_[i]; }
  // The contexts in turn, to spread connections over the threads. Thread-safe.
  boost::asio::io_context& Next();

  // Starts the threads. A context keeps running while it has no work, until Stop().
  void Start();
  // Stops every context at once, then joins the threads: work not yet run is dropped with its
  // context. Idempotent; never call it from one of the pool's own threads.
  void Stop();

 private:
  // An io_context whose work can be dropped before it is destroyed.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<
      std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>>
      work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<zx::detail::SharedBlockingPool> blocking_;
  std::atomic<size_t> next_{0};
};

}  // namespace zx::http
