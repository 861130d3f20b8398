#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zx::kube::testing {

// Runs a coroutine on `io` until it and everything it started are done.
template <typename T>
T RunSync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(t));
      },
      boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace zx::kube::testing
