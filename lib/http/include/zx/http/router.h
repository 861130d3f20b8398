#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/http/exchange.h"
#include "zx/http/request.h"
#include "zx/http/response.h"
#include "zx/http/task.h"

namespace zx::http {

using Handler = std::function<Task<void>(Exchange&)>;
using Next = std::function<Task<void>()>;
// Middleware runs around everything the router does for a request (the guard, the 404 and the
// redirect answers included) and calls `next` to go on.
using Middleware = std::function<Task<void>(Exchange&, Next)>;
// Runs before routing. A returned response refuses the request with it; nullopt lets it pass.
using Guard = std::function<std::optional<Response>(const Request&)>;

// Which method a route answers. kAnyMethod ("") answers every method.
inline constexpr std::string_view kAnyMethod = "";

struct RouteMatch {
  enum class Kind { kFound, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  const Handler* handler = nullptr;
  std::string pattern;
  PathParams params;
  std::string redirect_path;  // for kRedirect: the raw path with the final "/" added or removed
};

class Router;

// Routes under a common prefix. Groups nest: group.Group("/x") adds "/x" to the prefix.
class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }
  void Any(std::string_view pattern, Handler h) { Handle(kAnyMethod, pattern, std::move(h)); }
  RouteGroup Group(std::string_view prefix) const;
  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

// The route table, the middleware chain and the guard of a server.
//
// Patterns are made of "/"-separated segments: literal segments, ":name" (one non-empty
// segment) and a final "*name" (the rest of the path from its "/" on, at least "/"). A literal
// segment wins over ":name", which wins over "*name". Matching works on the raw path, so "%2F"
// stays inside its segment; parameters are decoded when read (PathParams::Get).
//
// A request whose path matches no route, but would with a final "/" added or removed, is
// redirected there: 301 for GET, 307 for other methods, the query string kept. Anything else
// that matches no route is answered 404 with a plain-text body.
//
// Registering a route that is already registered, or a malformed pattern, throws
// std::invalid_argument: the table is fixed at start, and a broken table is a programming error.
// The router is read-only once the server starts.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }
  void Any(std::string_view pattern, Handler h) { Handle(kAnyMethod, pattern, std::move(h)); }
  RouteGroup Group(std::string_view prefix) { return RouteGroup(this, std::string(prefix)); }

  // Middleware runs in the order added; the first added is the outermost.
  void Use(Middleware middleware);
  void SetGuard(Guard guard);
  // Replaces the 404 answer.
  void SetNotFound(Handler handler);
  // Replaces the 413 answer to a body over the server's limit (plain text by default). Runs
  // after the guard; the connection is closed after the answer whatever the handler does.
  void SetBodyTooLarge(Handler handler);

  // Pure lookup, for tests and for the server.
  RouteMatch Find(std::string_view method, std::string_view raw_path) const;

  // Runs the whole chain for one exchange: middleware, guard, route, handler.
  Task<void> Dispatch(Exchange& ex) const;

  // The registered routes as "METHOD pattern" lines, in registration order ("*" for any).
  std::vector<std::string> Routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::http
