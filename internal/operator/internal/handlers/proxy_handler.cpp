#include "internal/handlers/proxy_handler.h"

#include "internal/handlers/errors.h"
#include "internal/handlers/state.h"
#include "pkg/stateless/cluster_manager.h"
#include "internal/routes/guard.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::handlers {

using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

zx::http::Handler ProxyHandler(bool dev) {
  return [dev](zx::http::Exchange& ex) -> zx::http::Task<void> {
    auto manager = clusterManager;
    if (!manager) {
      Log(LevelError, {}, nullptr, "Cluster manager not initialized");
      ex.Reply(zx::http::EmptyReply(500));
      co_return;
    }
    if (ex.request().headers.GetOr("Upgrade") == "websocket" &&
        !routes::AllowedOrigin(ex.request().headers.Get("Origin"), dev)) {
      ex.Reply(zx::http::EmptyReply(403));
      co_return;
    }
    auto key = manager->GetContextKeyFromRequest(ex);
    if (!key) {
      Log(LevelError, {}, key.error(), "getting context key");
      ex.Reply(ErrorReply(400, utils::ErrorText(key.error())));
      co_return;
    }
    auto context = manager->GetContext(*key);
    if (!context) {
      Log(LevelError, {{"contextKey", *key}}, context.error(), "getting context");
      ex.Reply(ErrorReply(404, "Context not found"));
      co_return;
    }
    std::string path(ex.params().GetRaw("path"));
    Log(LevelInfo, {{"contextKey", *key}, {"path", path}, {"fullPath", ex.request().path}},
        nullptr, "proxying request");
    zx::http::Request& req = ex.request();
    req.path = path;
    req.target = req.raw_query.empty() ? path : path + "?" + req.raw_query;
    zx::Status served = co_await (*context)->ProxyRequest(ex);
    if (!served) {
      Log(LevelError, {{"contextKey", *key}}, served.error(), "proxying request");
      ex.Reply(ErrorReply(500, "Failed to proxy request"));
    }
  };
}

zx::http::Task<void> ParseKubeConfigHandler(zx::http::Exchange& ex) {
  auto manager = clusterManager;
  if (!manager) {
    ex.Reply(zx::http::EmptyReply(500));
    co_return;
  }
  manager->ParseKubeConfig(ex);
}

}  // namespace zephranox::handlers
