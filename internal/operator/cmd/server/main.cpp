// zephranox-operator: the local HTTP and WebSocket service.
#include <signal.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/watcher_config.h"
#include "internal/routes/routes.h"
#include "pkg/cache/cache.h"
#include "pkg/config/config.h"
#include "pkg/config/settings.h"
#include "pkg/dispatchers/dispatcher.h"
#include "pkg/dispatchers/webhook/webhook.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/kubeconfig/upload.h"
#include "pkg/kubeconfig/watch.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/http/server.h"

namespace {

using zephranox::logger::LevelError;
using zephranox::logger::LevelInfo;
using zephranox::logger::LevelWarn;
using zephranox::logger::Log;
namespace config = zephranox::config;
namespace kubeconfig = zephranox::kubeconfig;
namespace utils = zephranox::utils;
namespace watcherconfig = zephranox::watcherconfig;

// The optional background parts of the service, each stopped in its place of the stop order.
struct Background {
  // The event watcher; set when it was started.
  std::function<void()> stop_watcher;
  // The image scanner; set when scanning is enabled.
  std::function<void()> stop_scanner;
  // One file-watch task per kubeconfig source; they end with the process.
  std::vector<std::unique_ptr<kubeconfig::FileWatchTask>> watches;
};

// Loads one kubeconfig source into the store and starts its watch task.
void LoadAndWatch(Background& bg, const std::shared_ptr<kubeconfig::ContextStore>& store,
                  const std::string& paths, int source, const std::string& failure,
                  const zephranox::logger::Fields& fields) {
  std::vector<kubeconfig::FiledContext> filed;
  if (zx::Status st = kubeconfig::LoadAndStoreKubeConfigs(*store, paths, source, &filed); !st)
    Log(LevelError, fields, st.error(), failure);
  bg.watches.push_back(kubeconfig::LoadAndWatchFiles(store, paths, source, std::move(filed)));
}

// Step 4: settings.json under the home folder (whatever CONFIG says).
void ReadSharedSettings(Background& bg, const std::shared_ptr<kubeconfig::ContextStore>& store,
                        const config::Paths& paths) {
  auto read = config::ReadSettings(paths);
  if (!read.ok()) {
    // Skipped, as a missing file is, but not silently.
    Log(LevelWarn, {{"settings_file", paths.SettingsFile}}, read.error(),
        "ignoring unreadable settings file");
    return;
  }
  if (!read->has_value()) return;
  const config::Settings& settings = **read;

  // 4a. External kubeconfig paths (source 2), in order.
  for (const auto& path : settings.Kubeconfig.ExternalPaths) {
    Log(LevelInfo, {{"external_path", path}}, nullptr, "Loading external kubeconfig");
    LoadAndWatch(bg, store, path, kubeconfig::DynamicCluster, "loading external kubeconfig",
                 {{"external_path", path}});
  }

  // 4b. The image scanner.
  if (settings.ImageScans.Enable) {
    Log(LevelInfo, {}, nullptr, "Initializing vulnerability scanner");
    // The scanner is created here from settings.ImageScans and initialised on a task of its own
    // when the scanning feature is built; it sets bg.stop_scanner.
  }
  (void)bg;
}

// Step 6: the event watcher's configuration and its sink.
void SetUpEventWatcher(Background& bg, const config::Paths& paths) {
  auto [cfg, err] = watcherconfig::New(paths);
  if (err) {
    Log(LevelError, {}, *err, "loading watcher config from current directory");
    return;
  }
  Log(LevelInfo, {{"config_file", watcherconfig::GetWatcherConfigFile(paths)}}, nullptr,
      "Watcher configuration loaded successfully");
  if (!cfg.Enabled) {
    Log(LevelInfo, {}, nullptr, "Watcher is disabled in configuration");
    return;
  }
  if (cfg.Handler.Webhook.Url.empty()) cfg.Handler.Webhook.Url = config::OperatorWebhook;

  std::unique_ptr<zephranox::dispatchers::Dispatcher> dispatcher;
  auto hook = std::make_unique<zephranox::webhook::Webhook>();
  if (zx::Status st = hook->Init(cfg); !st.ok()) {
    Log(LevelError, {}, st.error(), "initializing webhook handler");
    dispatcher = std::make_unique<zephranox::dispatchers::Default>();
  } else {
    Log(LevelInfo, {{"webhook_url", hook->Url()}}, nullptr, "Webhook handler initialized");
    dispatcher = std::move(hook);
  }
  if (!cfg.SkipClusters.empty())
    Log(LevelInfo, {{"skipped_clusters", utils::ListText(cfg.SkipClusters)}}, nullptr,
        "Clusters to skip");
  if (!cfg.IncludeClusters.empty())
    Log(LevelInfo, {{"included_clusters", utils::ListText(cfg.IncludeClusters)}}, nullptr,
        "Only watching these clusters");

  // The watcher controller starts here with cfg, the dispatcher and the context store when the
  // event watcher is built: it logs "Watcher started for filtered clusters" and sets
  // bg.stop_watcher. Until then the dispatcher has no user.
  (void)bg;
}

int Run(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by sigwait below: block them before any thread starts, so that
  // every thread inherits the mask and no thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // 1. Settings.
  std::vector<std::string> args(argv, argv + argc);
  // Every folder and file the service keeps, worked out once.
  const config::Paths paths = config::ResolvePaths();
  auto parsed = config::Parse(args, config::ProcessEnvironment(), paths);
  if (!parsed.ok()) {
    utils::ProcessLog("Failed to parse config: " + utils::ErrorText(parsed.error()));
    return 1;
  }
  const config::Config cfg = *parsed;

  Background bg;

  // 2. The context store.
  auto store = kubeconfig::NewContextStore();

  // Temporaries of kubeconfig writes that a crash cut short.
  kubeconfig::RemoveUnfinishedKubeconfigWrites(paths, cfg.KubeConfigPath);

  // 3. The main kubeconfig (source 1), watched whether or not it loaded.
  if (!cfg.KubeConfigPath.empty()) {
    Log(LevelInfo, {{"kubeconfig", cfg.KubeConfigPath}}, nullptr, "Loading kubeconfig");
    LoadAndWatch(bg, store, cfg.KubeConfigPath, kubeconfig::KubeConfig, "loading kubeconfig", {});
  }

  // 4. settings.json.
  ReadSharedSettings(bg, store, paths);

  // 5. Uploaded kubeconfigs.
  if (zx::Status st = kubeconfig::LoadUploadedKubeconfigs(paths, *store); !st)
    Log(LevelError, {}, st.error(), "loading uploaded kubeconfigs on startup");

  // 6. The event watcher.
  SetUpEventWatcher(bg, paths);

  // 7. The general cache, and 8. the router.
  auto portforwardCache = zephranox::cache::New<std::any>();
  auto app = std::make_shared<zx::http::Router>(
      zephranox::routes::SetupRouter(store, portforwardCache, cfg, paths));

  // 9.-11. Listen: the configured address, or the loopback interfaces.
  if (cfg.Port > 65535) {
    utils::ProcessLog("Server error: listen tcp: invalid port " + std::to_string(cfg.Port));
    return 1;
  }
  const auto port = static_cast<uint16_t>(cfg.Port);
  auto forward = [app] {
    zx::http::Router r;
    r.Use([app](zx::http::Exchange& ex, zx::http::Next) { return app->Dispatch(ex); });
    return r;
  };
  std::vector<std::unique_ptr<zx::http::Server>> servers;
  {
    zx::http::ServerOptions options;
    options.address = cfg.ListenAddr.empty() ? "127.0.0.1" : cfg.ListenAddr;
    options.port = port;
    auto server = zx::http::Server::Listen(options, forward());
    if (!server.ok()) {
      utils::ProcessLog("Server error: " + utils::ErrorText(server.error()));
      return 1;
    }
    servers.push_back(std::move(*server));
  }
  if (cfg.ListenAddr.empty()) {
    // The IPv6 loopback on the same port, where the machine has one.
    zx::http::ServerOptions options;
    options.address = "::1";
    options.port = servers.front()->port();
    options.io_threads = 2;
    auto server = zx::http::Server::Listen(options, forward());
    if (server.ok()) {
      servers.push_back(std::move(*server));
    } else {
      // A machine without IPv6 has no such loopback; the IPv4 one serves alone then.
      Log(LevelInfo, {{"address", "[::1]:" + std::to_string(options.port)}}, server.error(),
          "not listening on the IPv6 loopback");
    }
  }
  std::string address;
  for (const auto& s : servers) address += (address.empty() ? "" : " ") + s->local_address();

  // 10. The start-up line.
  Log(LevelInfo,
      {{"address", address},
       {"in_cluster", cfg.InCluster ? "true" : "false"},
       {"kubeconfig", cfg.KubeConfigPath}},
      nullptr, "Server starting");
  for (auto& s : servers) s->Start();

  // 12. Wait for SIGINT or SIGTERM. Later signals stay blocked and so are absorbed.
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  Log(LevelInfo, {}, nullptr, "Shutting down server...");

  // Stop: the event watcher first, then the HTTP server, then the image scanner, which
  // requests in flight may still use.
  if (bg.stop_watcher) bg.stop_watcher();
  // Every listener drains at once, under one deadline.
  std::vector<std::optional<zx::Error>> results(servers.size());
  {
    std::vector<std::thread> drains;
    for (size_t i = 0; i < servers.size(); ++i) {
      drains.emplace_back([&, i] {
        zx::Status st = servers[i]->Shutdown(std::chrono::seconds(10));
        if (!st.ok()) results[i] = st.error();
      });
    }
    for (auto& t : drains) t.join();
  }
  std::optional<zx::Error> forced;
  for (auto& r : results) {
    if (r && !forced) forced = r;
  }
  if (forced) {
    Log(LevelError, {}, *forced, "Server forced to shutdown");
  } else {
    Log(LevelInfo, {}, nullptr, "Server gracefully stopped");
  }
  if (bg.stop_scanner) bg.stop_scanner();
  // The contexts' cluster connections belong to the listeners' I/O contexts, which go with the
  // listeners here; the store itself is held until the process ends.
  if (auto all = store->GetContexts(); all.ok())
    for (const auto& stored : *all) stored.context->CloseProxy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    utils::ProcessLog(std::string("Server error: ") + e.what());
  } catch (...) {
    utils::ProcessLog("Server error: unexpected failure");
  }
  return 1;
}
