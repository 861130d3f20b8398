#include "internal/handlers/core_handlers.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/handlers/errors.h"

namespace zephranox::handlers {

namespace json = boost::json;

zx::http::Response ErrorReply(int status, const std::string& text) {
  return zx::http::JsonReply(status, json::object{{"error", text}});
}

zx::http::Task<void> HomeHandler(zx::http::Exchange& ex) {
  ex.Reply(zx::http::JsonReply(200, json::object{{"message", "Welcome to the API server"}}));
  co_return;
}

zx::http::Task<void> PingHandler(zx::http::Exchange& ex) {
  ex.Reply(zx::http::JsonReply(200, json::object{{"message", "pong"}}));
  co_return;
}

namespace {

// A coroutine function, not a capturing lambda: its parameters live in the coroutine frame.
zx::http::Task<void> StatusReply(zx::http::Exchange& ex, bool in_cluster, std::uint64_t port) {
  ex.Reply(zx::http::JsonReply(200, json::object{{"in_cluster", in_cluster},
                                                 {"port", port},
                                                 {"status", "running"},
                                                 {"version", "1.0.0"}}));
  co_return;
}

}  // namespace

zx::http::Handler StatusHandler(const config::Config& cfg) {
  const bool in_cluster = cfg.InCluster;
  const std::uint64_t port = cfg.Port;
  return [in_cluster, port](zx::http::Exchange& ex) { return StatusReply(ex, in_cluster, port); };
}

}  // namespace zephranox::handlers
