/*
 * Forwards requests to a cluster's API server and parses kubeconfigs posted to it. For a proxied
 * request the headers choose a context key, the key yields a context, and the context's
 * ProxyRequest sends the request on after its path has been cut down to the upstream's part. The
 * request object is changed in place, so the order of the steps matters.
 */
#include "internal/handlers/proxy_handler.h"

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/http/proxy/reverse_proxy.h"
#include "zx/http/response.h"

namespace zephranox::handlers {

using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

zx::http::Task<void> ClusterProxyHandler::ProxyHandler(zx::http::Exchange& ex) {
  zx::http::Request& req = ex.request();
  stateless::ClusterRequest info{
      .kubeconfig = std::string(req.headers.GetOr("KUBECONFIG")),
      .userID = std::string(req.headers.GetOr("X-USER-ID")),
      .upgrade = req.headers.GetOr("Upgrade") == "websocket",
  };
  if (auto offered = req.headers.Get("Sec-Websocket-Protocol")) info.subProtocols = *offered;
  // The block below writes info.subProtocols back to the header, so what this call leaves there is
  // what the upstream is offered.
  auto key = clusterManager_->GetContextKeyFromRequest(info, ex.Param("clusterName"));
  // The service's own token never goes upstream.
  if (info.upgrade && req.headers.Has("Sec-Websocket-Protocol")) {
    if (info.subProtocols)
      req.headers.Set("Sec-Websocket-Protocol", *info.subProtocols);
    else
      req.headers.Remove("Sec-Websocket-Protocol");
  }
  if (!key) {
    Log(LevelError, {}, key.error(), "getting context key");
    ex.Reply(ErrorReply(400, utils::ErrorText(key.error())));
    co_return;
  }
  auto context = clusterManager_->GetContext(*key);
  if (!context) {
    Log(LevelError, {{"contextKey", *key}}, context.error(), "getting context");
    ex.Reply(ErrorReply(404, "Context not found"));
    co_return;
  }
  // Copied before req.path is overwritten, as the mount below is the full path less this tail:
  // "/x/clusters/dev/api/v1/pods" has 27 characters and "/api/v1/pods" 12, so the first 15,
  // "/x/clusters/dev", remain.
  std::string path(ex.params().GetRaw("path"));
  // What stands in front of the upstream's paths for the client: where its redirects lead.
  const std::string mount = ex.request().path.substr(0, ex.request().path.size() - path.size());
  Log(LevelInfo, {{"contextKey", *key}, {"path", path}, {"fullPath", ex.request().path}}, nullptr,
      "proxying request");
  // From here on the full path is gone, so the mount and the log line must come earlier. The
  // target keeps the raw query, as in "/api/v1/pods?limit=5".
  req.path = path;
  req.target = req.raw_query.empty() ? path : path + "?" + req.raw_query;
  zx::Status served = co_await (*context)->ProxyRequest(ex, mount);
  // Only a failure is answered here; after a success the exchange already has its reply.
  if (!served) {
    Log(LevelError, {{"contextKey", *key}}, served.error(), "proxying request");
    ex.Reply(ErrorReply(500, "Failed to proxy request"));
  }
}

zx::http::Task<void> ClusterProxyHandler::ParseKubeConfigHandler(zx::http::Exchange& ex) {
  auto parsed = clusterManager_->ParseKubeConfig(ex.request().body);
  if (!parsed) {
    ex.Reply(ErrorReply(zx::http::StatusFor(parsed.error().code()), "Invalid JSON request body"));
    co_return;
  }
  ex.Reply(zx::http::JsonReplyOrdered(200, *parsed));
}

void ClusterProxyHandler::Routes(zx::http::RouteGroup& api) {
  api.Post("/parse-kubeconfig", Bind(&ClusterProxyHandler::ParseKubeConfigHandler));
  api.Any("/clusters/:clusterName/*path", Bind(&ClusterProxyHandler::ProxyHandler));
}

}  // namespace zephranox::handlers
