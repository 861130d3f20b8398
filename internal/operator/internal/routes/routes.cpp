#include "internal/routes/routes.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "internal/handlers/contexts_handler.h"
#include "internal/handlers/core_handlers.h"
#include "internal/handlers/errors.h"
#include "internal/handlers/graphs_handler.h"
#include "internal/handlers/helm_handler.h"
#include "internal/handlers/kubeconfig_handler.h"
#include "internal/handlers/kubectl_handler.h"
#include "internal/handlers/lookup_handler.h"
#include "internal/handlers/metrics_handler.h"
#include "internal/handlers/metrics_svr_handler.h"
#include "internal/handlers/multiplexer_handler.h"
#include "internal/handlers/portforward_handler.h"
#include "internal/handlers/proxy_handler.h"
#include "internal/handlers/report_handler.h"
#include "internal/handlers/search_handler.h"
#include "internal/handlers/terminal_handler.h"
#include "internal/handlers/trivy_handler.h"
#include "internal/handlers/vulnerability_handler.h"
#include "internal/handlers/watcher_handler.h"
#include "internal/handlers/workspace_handler.h"
#include "internal/routes/guard.h"
#include "pkg/logger/logger.h"
#include "pkg/stateless/cluster_manager.h"
#include "pkg/utils/queue.h"
#include "zx/base/batched_writer.h"
#include "zx/base/write_all.h"
#include "zx/http/middleware.h"

namespace zephranox::routes {
namespace {

std::string Stamp(std::chrono::system_clock::time_point t) {
  // The local time takes a process-wide lock: each thread keeps the text of its last second.
  thread_local std::time_t last = -1;
  thread_local char text[32];
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  if (tt != last) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
    last = tt;
  }
  return text;
}

std::string Latency(std::chrono::nanoseconds d) {
  char buf[32];
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0fns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
  }
  return buf;
}

// The query as sent, with the value of every "shellToken" parameter replaced: a terminal
// session's token opens its shell.
std::string LoggedQuery(std::string_view raw) {
  std::string out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view pair = raw.substr(start, amp == raw.npos ? raw.npos : amp - start);
    if (!out.empty() || start > 0) out += '&';
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == "shellToken" && eq != pair.npos) {
      out += "shellToken=***";
    } else {
      out += pair;
    }
    if (amp == raw.npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::function<bool(const zx::http::Request&)> WebSocketOriginCheck(bool dev,
                                                                   std::string listen_addr) {
  return [dev, listen_addr = std::move(listen_addr)](const zx::http::Request& req) {
    const auto origin = req.headers.Get("Origin");
    return AllowedOrigin(origin, dev) ||
           (!BrowserMarks(req.headers) && OwnAddressOrigin(*origin, req.local_port, listen_addr));
  };
}

void OwnerOnly(zx::http::ServerOptions& options) {
  options.owner_only = true;
  // Any account can open connections in a loop, and a peer that closes at once leaves no owner
  // to find: like the guard's refusals, each kind is logged at most once a second, with the
  // count held back since. The line names no peer address or port (each connection's differ,
  // and no two lines would be alike).
  options.on_peer_refused = [](const zx::http::PeerRefusal& r) {
    if (r.uid) {
      logger::LogEverySecond(logger::LevelWarn, {{"uid", std::to_string(*r.uid)}}, nullptr,
                             "connection from another user refused");
    } else if (r.cause && r.cause->code() == zx::ErrorCode::kNotFound) {
      logger::LogEverySecond(logger::LevelWarn, {}, nullptr,
                             "connection refused: its peer is no socket of this machine (closed already, or "
                             "another host's)");
    } else {
      logger::LogEverySecond(logger::LevelWarn, {},
                             r.cause ? logger::LogError(*r.cause) : logger::LogError(nullptr),
                             "connection refused: the account of its peer could not be found");
    }
  };
}

std::string ApiPrefix(const config::Config& cfg) { return cfg.BaseURL + "/api/v1"; }

std::string RequestLogLine(const zx::http::RequestLogEntry& e) {
  std::string path = e.path;
  if (!e.raw_query.empty()) path += "?" + LoggedQuery(e.raw_query);
  char head[160];
  std::snprintf(head, sizeof head, "%s | %3d | %12s | %15s | %-7s ", Stamp(e.start).c_str(),
                e.status, Latency(e.latency).c_str(), e.client_address.c_str(), e.method.c_str());
  return std::string(head) + "\"" + path + "\"\n";
}

feature::Components Features(const feature::Context& ctx) {
  // Start order: the kubeconfig sources and settings.json, the uploads, then the event watcher.
  // Route order: status, contexts, the proxy, the "/kubeconfig" group, workspaces.
  return {
      std::make_shared<handlers::CoreHandler>(ctx),
      std::make_shared<handlers::ContextsHandler>(ctx),
      std::make_shared<handlers::ClusterProxyHandler>(ctx),
      std::make_shared<handlers::KubeconfigHandler>(ctx),
      std::make_shared<handlers::WatcherHandler>(ctx),
      handlers::NewWorkspaceHandler(ctx.paths),
      std::make_shared<handlers::GraphsHandler>(ctx),
      std::make_shared<handlers::SearchHandler>(ctx),
      std::make_shared<handlers::MultiplexerHandler>(ctx),
      std::make_shared<handlers::KubectlHandler>(ctx),
      std::make_shared<handlers::PortForwardHandler>(ctx),
      std::make_shared<handlers::HelmHandler>(ctx),
      std::make_shared<handlers::VulnerabilityHandler>(ctx),
      std::make_shared<handlers::TrivyHandler>(ctx),
      std::make_shared<handlers::ReportHandler>(ctx),
      std::make_shared<handlers::TerminalSocketsHandler>(ctx),
      std::make_shared<handlers::DesktopOpenHandler>(ctx),
      std::make_shared<handlers::MetricsServerHandler>(ctx),
      std::make_shared<handlers::MetricsHandler>(ctx),
      std::make_shared<handlers::LookupHandler>(ctx),
  };
}

zx::http::Router SetupRouter(const config::Config& cfg, const feature::Components& features) {
  zx::http::Router router;

  // Outermost: what every answer carries, the guard's refusals and the 404s included. No
  // document the service answers with runs at its own origin: a sandbox gives each an opaque
  // origin of its own, whose requests and WebSockets carry "Origin: null" and are refused. The
  // pages of workloads relayed by the proxy route keep their scripts, which run in that origin;
  // every other answer runs none. A field the answer already has is kept beside (a relayed
  // page's own policy holds as well), and nothing is sniffed into a type it does not declare.
  const std::string proxy_route = ApiPrefix(cfg) + "/clusters/:clusterName/*path";
  router.Use(zx::http::AnswerHeaders([proxy_route](const zx::http::Exchange& ex,
                                                   zx::http::Headers& headers) {
    const std::string_view policy = ex.route() == proxy_route ? kRelayedPagePolicy : kAnswerPolicy;
    bool present = false;
    for (const auto& v : headers.GetAll("Content-Security-Policy")) present |= v == policy;
    if (!present) headers.Add("Content-Security-Policy", policy);
    headers.Set("X-Content-Type-Options", "nosniff");
  }));

  // Then the request guard. What it refuses gets no line of the request log each (a page
  // that sends them in a loop would grow the log without end); each cause is logged at most
  // once a second instead, with the count of those held back since (LogEverySecond).
  GuardPolicy policy{cfg.ListenAddr, cfg.DevMode, !cfg.StaticDir.empty()};
  router.Use([policy](zx::http::Exchange& ex, zx::http::Next next) -> zx::http::Task<void> {
    const zx::http::Request& req = ex.request();
    auto refusal =
        CheckRequest(policy, GuardInput{.target = req.target,
                                        .hosts = req.headers.GetAll("Host"),
                                        .origins = req.headers.GetAll("Origin"),
                                        .sec_fetch_site = req.headers.Get("Sec-Fetch-Site"),
                                        .upgrade = req.IsWebSocketUpgrade(),
                                        .local_port = req.local_port,
                                        .browser = BrowserMarks(req.headers)});
    if (!refusal) {
      co_await next();
      co_return;
    }
    logger::LogEverySecond(logger::LevelWarn,
                           {{"reason", refusal->text}, {"status", std::to_string(refusal->status)}},
                           nullptr, "request refused");
    ex.Reply(handlers::ErrorReply(refusal->status, refusal->text));
  });

  // Then the request log, which sees every other answer, recovery's 500 included. Its lines go
  // out through a writer thread: under load, one write for many requests instead of one each.
  // The router owns it, and its last lines are written when the router goes.
  auto request_log = std::make_shared<zx::BatchedWriter>(STDOUT_FILENO);
  router.Use(zx::http::RequestLogger([request_log](const zx::http::RequestLogEntry& e) {
    request_log->Write(RequestLogLine(e));
  }));
  router.Use(zx::http::Recovery([](std::string_view what, const zx::http::Request& req) {
    zx::WriteAll(STDERR_FILENO, Stamp(std::chrono::system_clock::now()) +
                                    " [Recovery] handler failed: " + std::string(what) + "\n" +
                                    req.method + " " + req.path + "\n");
  }));

  // A body over the server's limit gets the error shape of every other route.
  router.SetBodyTooLarge([](zx::http::Exchange& ex) -> zx::http::Task<void> {
    ex.Reply(handlers::ErrorReply(413, "http: request body too large"));
    co_return;
  });

  // The root routes.
  router.Get("/", handlers::HomeHandler);
  router.Get("/ping", handlers::PingHandler);
  // "/ws" and "/wsMultiplexer" (the WebSocket multiplexer).
  zx::http::RouteGroup root = router.Group("");
  for (const auto& f : features) f->RootRoutes(root);

  // The API group: each feature's routes, in list order.
  zx::http::RouteGroup api = router.Group(ApiPrefix(cfg));
  for (const auto& f : features) f->Routes(api);

  if (cfg.DevMode) {
    std::string listing;
    for (const auto& r : router.Routes()) listing += "[routes] " + r + "\n";
    zx::WriteAll(STDOUT_FILENO, listing);
  }
  return router;
}

}  // namespace zephranox::routes
