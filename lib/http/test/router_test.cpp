/*
 * Tests the router without a server, first through Find on a table of routes and then through
 * Dispatch. The Find tests cover matching, decoded parameters, slash redirects and refused
 * registrations. The Dispatch tests cover the responses made from such results, together with
 * middleware, the guard and logging. RunDispatch drives the coroutine to its end on an io_context
 * of its own, so a check sees the finished reply.
 */
#include "zx/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zx/http/middleware.h"

namespace zx::http {
namespace {

// Replies with its own name, so the body tells which route ran.
Handler Named(std::string name) {
  return [name](Exchange& ex) -> Task<void> {
    ex.Reply(TextReply(200, name));
    co_return;
  };
}

// A router shaped like a real service's table.
Router MakeRouter() {
  Router r;
  r.Get("/", Named("home"));
  r.Get("/ping", Named("ping"));
  // The group puts its prefix before each pattern: "/contexts" below is registered as
  // "/base/api/v1/contexts".
  RouteGroup api = r.Group("/base/api/v1");
  api.Get("/contexts", Named("contexts"));
  api.Get("/contexts/:name", Named("context"));
  api.Delete("/kubeconfig/contexts/:name", Named("delete-context"));
  api.Patch("/kubeconfig/contexts/:name", Named("rename-context"));
  api.Any("/clusters/:clusterName/*path", Named("proxy"));
  api.Get("/cluster/:clusterName/metrics/pods/:namespace/:podName", Named("pod-metrics"));
  api.Get("/portforward/", Named("pf-list"));
  api.Get("/portforward/:id", Named("pf-get"));
  // Shares its place with ":id" above but belongs to another method, so a GET of
  // /portforward/start still matches ":id", with the value "start".
  api.Post("/portforward/start", Named("pf-start"));
  api.Get("/workspaces/:name", Named("ws-get"));
  api.Delete("/workspaces/:name/clusters/:clusterName", Named("ws-remove"));
  // The prefix lacks a leading slash, yet the route ends up at "/base/api/v1/lookup/tools": the
  // group supplies the separator.
  RouteGroup nested = api.Group("lookup");
  nested.Get("/tools", Named("tools"));
  return r;
}

TEST(RouterTest, Matching) {
  Router r = MakeRouter();
  struct Case {
    std::string method, path, pattern;
    std::vector<std::pair<std::string, std::string>> decoded;  // name -> decoded value
  };
  const std::vector<Case> cases = {
      {"GET", "/", "/", {}},
      {"GET", "/ping", "/ping", {}},
      {"GET", "/base/api/v1/contexts", "/base/api/v1/contexts", {}},
      {"GET", "/base/api/v1/contexts/dev", "/base/api/v1/contexts/:name", {{"name", "dev"}}},
      // Matching is on the raw path: an encoded "/" stays inside its segment, and the value
      // handed to the handler is decoded.
      {"GET",
       "/base/api/v1/contexts/team%2Fprod",
       "/base/api/v1/contexts/:name",
       {{"name", "team/prod"}}},
      {"GET", "/base/api/v1/contexts/a%20b", "/base/api/v1/contexts/:name", {{"name", "a b"}}},
      {"DELETE",
       "/base/api/v1/kubeconfig/contexts/x",
       "/base/api/v1/kubeconfig/contexts/:name",
       {{"name", "x"}}},
      {"PATCH",
       "/base/api/v1/kubeconfig/contexts/x",
       "/base/api/v1/kubeconfig/contexts/:name",
       {{"name", "x"}}},
      {"GET",
       "/base/api/v1/clusters/dev/api/v1/namespaces/default/pods",
       "/base/api/v1/clusters/:clusterName/*path",
       {{"clusterName", "dev"}, {"path", "/api/v1/namespaces/default/pods"}}},
      {"PUT",
       "/base/api/v1/clusters/dev/",
       "/base/api/v1/clusters/:clusterName/*path",
       {{"clusterName", "dev"}, {"path", "/"}}},
      {"GET",
       "/base/api/v1/cluster/c/metrics/pods/ns/p-1",
       "/base/api/v1/cluster/:clusterName/metrics/pods/:namespace/:podName",
       {{"clusterName", "c"}, {"namespace", "ns"}, {"podName", "p-1"}}},
      // A literal segment wins over a parameter at the same place.
      {"POST", "/base/api/v1/portforward/start", "/base/api/v1/portforward/start", {}},
      {"GET", "/base/api/v1/portforward/", "/base/api/v1/portforward/", {}},
      {"GET", "/base/api/v1/portforward/start", "/base/api/v1/portforward/:id", {{"id", "start"}}},
      // Different parameter names at the same place, in different routes.
      {"DELETE",
       "/base/api/v1/workspaces/w/clusters/c",
       "/base/api/v1/workspaces/:name/clusters/:clusterName",
       {{"name", "w"}, {"clusterName", "c"}}},
      {"GET", "/base/api/v1/lookup/tools", "/base/api/v1/lookup/tools", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = r.Find(c.method, c.path);
    ASSERT_EQ(m.kind, RouteMatch::Kind::kFound);
    EXPECT_EQ(m.pattern, c.pattern);
    // The count is compared as well, because the loop below looks up just the expected names and
    // would miss an extra parameter.
    ASSERT_EQ(m.params.raw.size(), c.decoded.size());
    for (const auto& [name, value] : c.decoded) EXPECT_EQ(m.params.Get(name), value);
  }
  // The raw value of the catch-all is kept as received.
  RouteMatch proxy = r.Find("GET", "/base/api/v1/clusters/dev/api/v1/namespaces/a%2Fb");
  EXPECT_EQ(proxy.params.GetRaw("path"), "/api/v1/namespaces/a%2Fb");
  // Decoding loses the difference between a separator and an encoded slash, so a handler that
  // forwards the path needs GetRaw.
  EXPECT_EQ(proxy.params.Get("path"), "/api/v1/namespaces/a/b");
}

TEST(RouterTest, NotFoundAndRedirects) {
  Router r = MakeRouter();
  struct Case {
    std::string method, path;
    RouteMatch::Kind kind;
    std::string redirect;
  };
  // A path that differs from a route by one trailing slash, extra or missing, is redirected to the
  // registered form, but two extra slashes are not found. A catch-all needs its slash too, so
  // "/clusters/dev" goes to "/clusters/dev/".
  const std::vector<Case> cases = {
      {"GET", "/nope", RouteMatch::Kind::kNotFound, ""},
      {"POST", "/ping", RouteMatch::Kind::kNotFound, ""},  // no 405: method mismatch is 404
      {"GET", "/api/v1/contexts", RouteMatch::Kind::kNotFound, ""},  // without the base URL
      {"GET", "/base/api/v1/contexts/", RouteMatch::Kind::kRedirect, "/base/api/v1/contexts"},
      {"GET", "/ping/", RouteMatch::Kind::kRedirect, "/ping"},
      {"GET", "/base/api/v1/portforward", RouteMatch::Kind::kRedirect, "/base/api/v1/portforward/"},
      {"DELETE", "/base/api/v1/kubeconfig/contexts/x/", RouteMatch::Kind::kRedirect,
       "/base/api/v1/kubeconfig/contexts/x"},
      {"GET", "/base/api/v1/clusters/dev", RouteMatch::Kind::kRedirect,
       "/base/api/v1/clusters/dev/"},
      {"GET", "/base/api/v1/contexts//", RouteMatch::Kind::kNotFound, ""},
      {"GET", "/base/api/v1/contexts/a/b", RouteMatch::Kind::kNotFound, ""},
      {"GET", "", RouteMatch::Kind::kNotFound, ""},
      {"GET", "*", RouteMatch::Kind::kNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = r.Find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.redirect_path, c.redirect);
  }
}

// Mistakes in the table throw at registration and not at the first request. Two routes clash when
// method and place are the same, even if the parameter has another name; a different method at
// that place is fine.
TEST(RouterTest, BrokenTablesFailLoudly) {
  Router r;
  r.Get("/a/:x", Named("a"));
  EXPECT_THROW(r.Get("/a/:x", Named("again")), std::invalid_argument);
  EXPECT_THROW(r.Get("/a/:y", Named("same place, other name")), std::invalid_argument);
  EXPECT_NO_THROW(r.Post("/a/:x", Named("other method")));
  EXPECT_THROW(r.Get("no-slash", Named("x")), std::invalid_argument);
  EXPECT_THROW(r.Get("/b/*rest/more", Named("x")), std::invalid_argument);
  EXPECT_THROW(r.Get("/b/:", Named("x")), std::invalid_argument);
  // Refused registrations leave nothing behind: the list holds just the two that succeeded.
  EXPECT_EQ(r.Routes(), (std::vector<std::string>{"GET /a/:x", "POST /a/:x"}));
}

// Runs the router's whole chain for one request without a server.
Response RunDispatch(const Router& r, Request req, bool too_large = false) {
  boost::asio::io_context ioc;
  Exchange ex(nullptr, std::move(req));
  if (too_large) ex.SetBodyTooLarge();
  std::exception_ptr failure;
  // Keeps an exception that escaped the chain, so that it can be thrown again after run() and
  // reach the calling test.
  boost::asio::co_spawn(ioc, r.Dispatch(ex), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  // A handler that set no reply counts as an empty 200 here.
  return ex.reply() ? *ex.reply() : EmptyReply(200);
}

Request Req(std::string method, std::string path, std::string query = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  // Rebuilds the target as it stands on a request line, for example "/a" and "x=1" to "/a?x=1";
  // without a query there is no "?".
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  return r;
}

TEST(RouterTest, DispatchAnswers) {
  Router r = MakeRouter();
  Response found = RunDispatch(r, Req("GET", "/base/api/v1/contexts/dev"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "context");

  Response missing = RunDispatch(r, Req("GET", "/nope"));
  EXPECT_EQ(missing.status, 404);

  // The query is carried over into Location, although matching looks at the path alone.
  Response get_redirect = RunDispatch(r, Req("GET", "/base/api/v1/portforward", "a=1&b=2"));
  EXPECT_EQ(get_redirect.status, 301);
  EXPECT_EQ(get_redirect.headers.GetOr("Location"), "/base/api/v1/portforward/?a=1&b=2");

  Response post_redirect = RunDispatch(r, Req("POST", "/base/api/v1/portforward/start/"));
  // 307 obliges the client to repeat the method and body, whereas many clients turn a POST into a
  // GET after a 301.
  EXPECT_EQ(post_redirect.status, 307);
  EXPECT_EQ(post_redirect.headers.GetOr("Location"), "/base/api/v1/portforward/start");

  // The route exists and its handler would answer 200, so the 413 comes from the too-large mark
  // alone.
  Response big = RunDispatch(r, Req("POST", "/base/api/v1/portforward/start"), true);
  EXPECT_EQ(big.status, 413);
}

// An answer its handler counts itself (a refusal outside input can repeat without end) gets no
// request log line; the others do.
TEST(RouterTest, ExchangesLeftOutOfTheLogAreNotLogged) {
  Router r;
  std::vector<RequestLogEntry> log;
  r.Use(RequestLogger([&](const RequestLogEntry& e) { log.push_back(e); }));
  r.Get("/counted", [](Exchange& ex) -> Task<void> {
    // A mark set inside the handler is early enough: the log entry carries the final status, so it
    // is made after the handler has run.
    ex.LeaveOutOfLog();
    ex.Reply(TextReply(403, "refused"));
    co_return;
  });
  r.Get("/ok", Named("ok"));
  EXPECT_EQ(RunDispatch(r, Req("GET", "/counted")).status, 403);
  EXPECT_EQ(RunDispatch(r, Req("GET", "/ok")).status, 200);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/ok");
}

// Middleware nests in the order of the Use calls: logger outside, then recovery, then the tracer.
// Recovery therefore turns a throw into a 500 before the logger records the status.
TEST(RouterTest, MiddlewareOrderGuardAndRecovery) {
  Router r;
  std::vector<std::string> trace;
  std::vector<RequestLogEntry> log;
  std::vector<std::string> failures;
  r.Use(RequestLogger([&](const RequestLogEntry& e) { log.push_back(e); }));
  r.Use(Recovery([&](std::string_view what, const Request& req) {
    failures.push_back(std::string(what) + " " + req.path);
  }));
  r.Use([&](Exchange& ex, Next next) -> Task<void> {
    trace.push_back("before");
    co_await next();
    trace.push_back("after");
  });
  r.SetGuard([](const Request& req) -> std::optional<Response> {
    if (req.headers.Has("X-Refuse")) return TextReply(403, "refused");
    return std::nullopt;
  });
  r.Get("/ok", Named("ok"));
  r.Get("/boom", [](Exchange&) -> Task<void> {
    // The co_return below is not reached, but it makes the lambda a coroutine, so the exception
    // comes out when the task is awaited and not when the handler is called.
    throw std::runtime_error("kaboom");
    co_return;
  });

  EXPECT_EQ(RunDispatch(r, Req("GET", "/ok")).status, 200);
  // Compared before /boom is sent, since a throwing handler adds a "before" without its "after".
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "after"}));

  Response boom = RunDispatch(r, Req("GET", "/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(failures, (std::vector<std::string>{"kaboom /boom"}));

  Request refused = Req("GET", "/ok");
  // Added in lower case while the guard asks for "X-Refuse": header names match regardless of
  // case.
  refused.headers.Add("x-refuse", "1");
  Response guard = RunDispatch(r, refused);
  EXPECT_EQ(guard.status, 403);
  EXPECT_EQ(guard.body, "refused");

  // The guard runs before routing: an unknown path is refused, not 404.
  Request refused_unknown = Req("GET", "/unknown");
  refused_unknown.headers.Add("X-Refuse", "1");
  EXPECT_EQ(RunDispatch(r, refused_unknown).status, 403);

  // Requests refused by the guard are logged as well, so the guard runs inside the logger.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].status, 500);
  EXPECT_EQ(log[1].path, "/boom");
  EXPECT_EQ(log[2].status, 403);
  EXPECT_EQ(log[3].method, "GET");
}

}  // namespace
}  // namespace zx::http
