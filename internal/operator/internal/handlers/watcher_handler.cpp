#include "internal/handlers/watcher_handler.h"

#include "config/watcher_config.h"
#include "pkg/config/config.h"
#include "pkg/dispatchers/webhook/webhook.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::handlers {

using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

void WatcherHandler::Start() {
  auto [cfg, err] = watcherconfig::New(paths_);
  if (err) {
    Log(LevelError, {}, *err, "loading watcher config from current directory");
    return;
  }
  Log(LevelInfo, {{"config_file", watcherconfig::GetWatcherConfigFile(paths_)}}, nullptr,
      "Watcher configuration loaded successfully");
  if (!cfg.Enabled) {
    Log(LevelInfo, {}, nullptr, "Watcher is disabled in configuration");
    return;
  }
  if (cfg.Handler.Webhook.Url.empty()) cfg.Handler.Webhook.Url = config::OperatorWebhook;

  auto hook = std::make_unique<webhook::Webhook>();
  if (zx::Status st = hook->Init(cfg); !st.ok()) {
    Log(LevelError, {}, st.error(), "initializing webhook handler");
    dispatcher_ = std::make_unique<dispatchers::Default>();
  } else {
    Log(LevelInfo, {{"webhook_url", hook->Url()}}, nullptr, "Webhook handler initialized");
    dispatcher_ = std::move(hook);
  }
  if (!cfg.SkipClusters.empty())
    Log(LevelInfo, {{"skipped_clusters", utils::ListText(cfg.SkipClusters)}}, nullptr,
        "Clusters to skip");
  if (!cfg.IncludeClusters.empty())
    Log(LevelInfo, {{"included_clusters", utils::ListText(cfg.IncludeClusters)}}, nullptr,
        "Only watching these clusters");

  // The watcher controller starts here with cfg, dispatcher_ and store_ when the event watcher
  // is built: it logs "Watcher started for filtered clusters" and sets stopWatcher_. Until then
  // the dispatcher has no user.
}

void WatcherHandler::Stop() {
  if (stopWatcher_) stopWatcher_();
}

}  // namespace zephranox::handlers
