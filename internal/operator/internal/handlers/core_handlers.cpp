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

zx::http::Task<void> CoreHandler::StatusHandler(zx::http::Exchange& ex) {
  ex.Reply(zx::http::JsonReply(200, json::object{{"in_cluster", inCluster_},
                                                 {"port", port_},
                                                 {"status", "running"},
                                                 {"version", "1.0.0"}}));
  co_return;
}

void CoreHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/status", Bind(&CoreHandler::StatusHandler));
}

}  // namespace zephranox::handlers
