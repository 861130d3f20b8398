#pragma once

// The service's router in process, for route tests: a temporary home folder and the service's
// paths under it, a context store, the features started as main starts them, and the server on
// 127.0.0.1 port 0; optionally a seeded fake API server whose kubeconfig is ~/.kube/config.
//
//   zx::testing::FakeApiServerOptions fake;
//   fake.seed_yaml = "apiVersion: v1\nkind: Namespace\nmetadata: {name: team}\n";
//   zx::testing::ServiceFixture service({.fake = fake});
//   service.Start();
//   zx::testing::HttpReply r = service.Call("GET", "/api/v1/contexts");
//   service.Walk({{"GET", "/workspaces", "", 200, R"({"workspaces":[]})"}}, "/api/v1");
//
// Start, Stop and Restart report their failures as GoogleTest failures; each is called from the
// test's thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/feature/component.h"
#include "pkg/config/config.h"
#include "pkg/config/paths.h"
#include "pkg/kubeconfig/store.h"
#include "zx/http/router.h"
#include "zx/http/server.h"
#include "zx/testing/fake_apiserver.h"
#include "zx/testing/http_client.h"

namespace zx::testing {

struct ServiceFixtureOptions {
  // The service's settings. The server listens on 127.0.0.1 port 0 whatever Port says; Port is
  // what the status route reports.
  zephranox::config::Config config{};
  // Variables besides HOME (the temporary home) that the paths are worked out from and that the
  // features' environment reader gives (CONFIG, XDG_CACHE_HOME, ...).
  std::map<std::string, std::string> env{};
  // A fake API server started with these options (seed_yaml seeds it); its kubeconfig is written
  // to ~/.kube/config of the temporary home. It lives as long as the fixture, across restarts.
  std::optional<FakeApiServerOptions> fake{};
  // The kubeconfig loaded into each new store as the main kubeconfig (unwatched), when the file
  // exists at that start. Empty: ~/.kube/config of the temporary home.
  std::filesystem::path kubeconfig{};
  // Whether each start runs the features' Start() in list order, and each stop their Stop() and
  // Close() in reverse order, as main does. Tests that load the store themselves turn it off.
  bool start_features = true;
  // Runs at each start once the store is loaded, before the features start.
  std::function<void(zephranox::kubeconfig::ContextStore&)> load{};
  // Binds routes of the test's own after the service's.
  std::function<void(zx::http::Router&)> routes{};
  // The server's I/O threads; 0 gives one per CPU, as the service's main has it.
  size_t io_threads = 2;
};

class ServiceFixture {
 public:
  // Creates the temporary home and starts the fake, if asked; the service is not started yet.
  explicit ServiceFixture(ServiceFixtureOptions options = {});
  // Stops the service, then removes the fake and the temporary home.
  ~ServiceFixture();
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  // A new store loaded from the files, the features built (and started) on it, the router, and
  // the server listening.
  void Start();
  // The features' Stop() in reverse order, the server drained (5 s), their Close() in reverse
  // order and the clients per cluster stopped, then the server released. Does nothing when not
  // started.
  void Stop();
  // The service stopped and started again on the same files.
  void Restart();

  const std::filesystem::path& home() const { return home_; }
  const zephranox::config::Paths& paths() const { return paths_; }
  // The store of the running service (of the last start).
  const std::shared_ptr<zephranox::kubeconfig::ContextStore>& store() const { return store_; }
  // The fake API server; nullptr when none was asked for.
  FakeApiServer* fake() const { return fake_.get(); }
  int port() const;
  // The running server's I/O threads.
  size_t io_threads() const { return server_ ? server_->io_threads() : 0; }

  // One request to the service; headers as HttpRequest sends them. A request that gets no
  // answer fails the test and gives an empty reply (status 0).
  HttpReply Call(const std::string& method, const std::string& target, const std::string& body = {},
                 std::map<std::string, std::string> headers = {});

  // One request of a table and the reply it must get, status and body alike.
  struct Step {
    std::string method, path, body;
    int status;
    std::string reply;
    // The Content-Type sent; empty sends none.
    std::string type = "application/json";
  };
  // Sends each step in turn, `prefix` before its path, and checks its reply.
  void Walk(const std::vector<Step>& steps, const std::string& prefix = {});

 private:
  ServiceFixtureOptions options_;
  std::filesystem::path home_;
  zephranox::config::Paths paths_;
  std::unique_ptr<FakeApiServer> fake_;
  std::shared_ptr<zephranox::kubeconfig::ContextStore> store_;
  std::shared_ptr<zephranox::clusters::Clusters> clusters_;
  std::shared_ptr<zephranox::utils::Queue> queue_;
  zephranox::feature::Components features_;
  std::unique_ptr<zx::http::Server> server_;
};

}  // namespace zx::testing
