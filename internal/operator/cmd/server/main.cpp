// zephranox-operator: the local HTTP and WebSocket service.
#include <malloc.h>
#include <signal.h>

#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/feature/component.h"
#include "internal/routes/routes.h"
#include "pkg/cache/cache.h"
#include "pkg/clusters/clusters.h"
#include "pkg/config/config.h"
#include "pkg/config/paths.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/logger/logger.h"
#include "pkg/stateless/cluster_manager.h"
#include "pkg/utils/queue.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/file_limit.h"
#include "zx/base/signals.h"
#include "zx/http/client.h"
#include "zx/http/server.h"

namespace {

using zephranox::logger::LevelError;
using zephranox::logger::LevelInfo;
using zephranox::logger::Log;
namespace config = zephranox::config;
namespace feature = zephranox::feature;
namespace kubeconfig = zephranox::kubeconfig;
namespace utils = zephranox::utils;

int Run(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by sigwait below: block them before any thread starts, so that
  // every thread inherits the mask and no thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every proxied request holds two descriptors, a watch one more: the desktop's usual soft
  // limit runs out long before the hard one.
  const auto limit_before = zx::CurrentFileLimit();
  const auto limit = zx::RaiseFileLimit();

  // 1. Settings.
  std::vector<std::string> args(argv, argv + argc);
  if (config::HelpRequested(args)) {
    // Asked for, the usage is the answer: to standard output, with success.
    const std::string usage = config::flagset().Usage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  // Every folder and file the service keeps, worked out once.
  const config::Paths paths = config::ResolvePaths();
  auto parsed = config::Parse(args, config::ProcessEnvironment(), paths);
  if (!parsed.ok()) {
    utils::ProcessLog("Failed to parse config: " + utils::ErrorText(parsed.error()));
    return 1;
  }
  const config::Config cfg = *parsed;
  // What the outbound client must report (an insecure TLS opt-out) goes to the service's log.
  zx::http::SetClientLogSink(
      [](std::string_view line) { Log(zephranox::logger::LevelWarn, {}, nullptr, line); });

  if (!limit.ok()) {
    Log(zephranox::logger::LevelWarn, {}, limit.error(), "raising the open-file limit");
  } else if (limit_before.ok() && limit->soft != limit_before->soft) {
    Log(LevelInfo,
        {{"from", std::to_string(limit_before->soft)}, {"to", std::to_string(limit->soft)}},
        nullptr, "raised the open-file limit");
  }

  // 2. What the features share: the context store, the general cache, the operation queue, the
  // cluster manager and the clients per cluster.
  auto store = kubeconfig::NewContextStore();
  feature::Context shared{
      .store = store,
      .cache = zephranox::cache::New<std::any>(),
      .operationQueue = utils::NewQueue(utils::QueueConfig{.Workers = 3, .MaxRetries = 3}),
      .clusterManager = zephranox::stateless::NewClusterManager(store, cfg.EnableDynamicClusters),
      .clusters = std::make_shared<zephranox::clusters::Clusters>(store),
      .config = cfg,
      .paths = paths,
      .env = config::EnvReader(),
  };

  // 3.-6. The features, started in order: the main kubeconfig, settings.json (external
  // kubeconfigs, the image scanner), the uploaded kubeconfigs, the event watcher.
  const feature::Components features = zephranox::routes::Features(shared);
  for (const auto& f : features) f->Start();

  // A start that fails from here on ends what the features began before the process ends.
  auto abandon = [&] {
    for (auto f = features.rbegin(); f != features.rend(); ++f) (*f)->Stop();
    for (auto f = features.rbegin(); f != features.rend(); ++f) (*f)->Close();
    shared.operationQueue->Stop();
    shared.clusters->Stop();
    zephranox::logger::FlushLog();
  };

  // 7. The router.
  auto app = std::make_shared<zx::http::Router>(zephranox::routes::SetupRouter(cfg, features));

  // 9.-11. Listen: the configured address, or the loopback interfaces.
  if (cfg.Port > 65535) {
    utils::ProcessLog("Server error: listen tcp: invalid port " + std::to_string(cfg.Port));
    abandon();
    return 1;
  }
  const auto port = static_cast<uint16_t>(cfg.Port);
  auto forward = [app] {
    zx::http::Router r;
    r.Use([app](zx::http::Exchange& ex, zx::http::Next) { return app->Dispatch(ex); });
    return r;
  };
  // The one I/O pool of the listeners: it outlives them, and the cluster connections that
  // requests open on it, and stops last.
  auto io = std::make_shared<zx::http::IoPool>(0);
  struct PoolStop {
    zx::http::IoPool& pool;
    ~PoolStop() { pool.Stop(); }
  } io_stop{*io};
  std::vector<std::unique_ptr<zx::http::Server>> servers;
  // Repeats of the same failure are held back by the logger.
  auto log_accept_error = [](const zx::Error& e) {
    Log(LevelError, {}, e, "accepting connection");
  };
  {
    zx::http::ServerOptions options;
    options.address = cfg.ListenAddr.empty() ? "127.0.0.1" : cfg.ListenAddr;
    options.port = port;
    options.pool = io;
    options.on_accept_error = log_accept_error;
    zephranox::routes::OwnerOnly(options);
    auto server = zx::http::Server::Listen(options, forward());
    if (!server.ok()) {
      utils::ProcessLog("Server error: " + utils::ErrorText(server.error()));
      abandon();
      return 1;
    }
    servers.push_back(std::move(*server));
  }
  if (cfg.ListenAddr.empty()) {
    // The IPv6 loopback on the same port, where the machine has one.
    zx::http::ServerOptions options;
    options.address = "::1";
    options.port = servers.front()->port();
    options.pool = io;
    options.on_accept_error = log_accept_error;
    zephranox::routes::OwnerOnly(options);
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
  io->Start();
  for (auto& s : servers) s->Start();

  // 12. Wait for SIGINT or SIGTERM. Later signals stay blocked and so are absorbed.
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  // The one reader of the signal hands it on to the parts that watch for it (the event
  // watcher).
  zx::ProcessSignals().Deliver(sig);
  Log(LevelInfo, {}, nullptr, "Shutting down server...");

  // Stop: the features' background work in reverse order (the event watcher), then the HTTP
  // server, then, again in reverse order, what requests in flight may still use (the image
  // scanner, the contexts' cluster connections).
  for (auto f = features.rbegin(); f != features.rend(); ++f) (*f)->Stop();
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
  for (auto f = features.rbegin(); f != features.rend(); ++f) (*f)->Close();
  // Queued operations use the cluster connections: their workers end first.
  shared.operationQueue->Stop();
  shared.clusters->Stop();
  // What the log held back is counted before the process ends.
  zephranox::logger::FlushLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks past 1 MiB (request bodies, their copies) get mappings of their own, which go back
  // to the system when freed; without a fixed threshold the allocator raises it past the size
  // of the first such body freed and keeps every later one in its heaps.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    utils::ProcessLog(std::string("Server error: ") + e.what());
  } catch (...) {
    utils::ProcessLog("Server error: unexpected failure");
  }
  return 1;
}
