#pragma once

#include <boost/asio/awaitable.hpp>

namespace zx::http {

// Every asynchronous step of the HTTP layer is a C++20 coroutine on the server's io_context.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// COMPILER NOTE (g++ 12): a lambda expression with captures written inside a co_await
// expression is destroyed twice, e.g. `co_await RunBlocking([p] { ... })` or
// `co_await co_spawn(ex, [self]() -> Task<> {...}, use_awaitable)`. Its captures (shared_ptr,
// std::function, strings) are then freed twice. Give such a lambda a name first and pass it with
// std::move; other temporaries (strings, records, capture-less lambdas) are not affected.
// The same compiler also destroys twice a temporary made from a braced list inside a co_await
// expression (`co_await List({"apps", "v1", "replicasets"}, ns)`, a defaulted `Options options =
// {}` argument): name it first, or build it with a constructor call (`Kind("apps", "v1", ...)`).

}  // namespace zx::http
