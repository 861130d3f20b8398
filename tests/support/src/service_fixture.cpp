/*
 * Runs the whole service inside a test process, on a loopback port and with a temporary home
 * directory, optionally next to a fake API server. The constructor prepares the home, the paths
 * and the fake; Start() then builds the store, clusters, queue, features and router and begins to
 * listen. Call() and Walk() send real HTTP requests to that port. Stop() takes the parts down in a
 * fixed order, since features and queue workers use cluster connections that in turn run on the
 * server's I/O threads.
 */
#include "zx/testing/service_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/routes/routes.h"
#include "pkg/cache/cache.h"
#include "pkg/clusters/clusters.h"
#include "pkg/stateless/cluster_manager.h"
#include "pkg/utils/queue.h"

namespace zx::testing {

namespace fs = std::filesystem;
namespace config = zephranox::config;
namespace feature = zephranox::feature;
namespace kubeconfig = zephranox::kubeconfig;

namespace {

// HOME is set last, so it wins over a HOME among the test's own variables and the service stays
// inside the temporary directory.
std::map<std::string, std::string> Environment(const fs::path& home,
                                               std::map<std::string, std::string> env) {
  env["HOME"] = home.string();
  return env;
}

}  // namespace

ServiceFixture::ServiceFixture(ServiceFixtureOptions options) : options_(std::move(options)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zx-service-XXXXXX";
  // mkdtemp replaces the X's in place, hence the mutable data(). On failure home_ stays empty, and
  // the destructor then removes nothing.
  if (!::mkdtemp(templ.data())) {
    ADD_FAILURE() << "failed to create a temporary home: " << std::strerror(errno);
    return;
  }
  home_ = templ;
  paths_ = config::ResolvePaths(config::EnvReader::FromMap(Environment(home_, options_.env)), "");
  // Filled in before the fake starts: with no path given, Start() loads the very file that the
  // fake's kubeconfig is written to below.
  if (options_.kubeconfig.empty()) options_.kubeconfig = home_ / ".kube" / "config";
  if (options_.fake) {
    auto fake = FakeApiServer::Start(*options_.fake);
    if (!fake.ok()) {
      ADD_FAILURE() << "fake API server: " << fake.error().what();
      return;
    }
    fake_ = std::move(*fake);
    std::error_code ec;
    fs::create_directories(home_ / ".kube", ec);
    auto written = fake_->WriteKubeconfig(home_ / ".kube" / "config");
    if (!written.ok()) ADD_FAILURE() << "fake API server kubeconfig: " << written.error().what();
  }
}

ServiceFixture::~ServiceFixture() {
  // The service goes first, while the fake it may still be talking to is running; the home goes
  // last.
  Stop();
  fake_.reset();
  if (!home_.empty()) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

void ServiceFixture::Start() {
  ASSERT_FALSE(server_) << "the service is already started";
  store_ = kubeconfig::NewContextStore();
  // A missing kubeconfig is allowed and leaves the store to the load hook.
  if (fs::exists(options_.kubeconfig))
    (void)kubeconfig::LoadAndStoreKubeConfigs(*store_, options_.kubeconfig.string(),
                                              kubeconfig::KubeConfig);
  if (options_.load) options_.load(*store_);

  const config::Config& cfg = options_.config;
  clusters_ = std::make_shared<zephranox::clusters::Clusters>(store_);
  feature::Context ctx{
      .store = store_,
      .cache = zephranox::cache::New<std::any>(),
      .operationQueue =
          zephranox::utils::NewQueue(zephranox::utils::QueueConfig{.Workers = 3, .MaxRetries = 3}),
      .clusterManager = zephranox::stateless::NewClusterManager(store_, cfg.EnableDynamicClusters),
      .clusters = clusters_,
      .config = cfg,
      .paths = paths_,
      .env = config::EnvReader::FromMap(Environment(home_, options_.env)),
  };
  // Kept beyond the local context so that Stop() can end the workers.
  queue_ = ctx.operationQueue;
  features_ = zephranox::routes::Features(ctx);
  if (options_.start_features)
    for (const auto& f : features_) f->Start();

  zx::http::Router router = zephranox::routes::SetupRouter(cfg, features_);
  // The hook sees the router after the service's own routes are in and before the server takes it
  // over.
  if (options_.routes) options_.routes(router);
  zx::http::ServerOptions listen{.address = "127.0.0.1", .port = 0,
                                 .io_threads = options_.io_threads};
  // As main has it: only this account's connections (and root's) are served.
  zephranox::routes::OwnerOnly(listen);
  auto server = zx::http::Server::Listen(std::move(listen), std::move(router));
  ASSERT_TRUE(server.ok()) << server.error().what();
  server_ = std::move(*server);
  server_->Start();
}

void ServiceFixture::Stop() {
  // Makes a second Stop() harmless, as when the destructor follows an explicit one.
  if (!server_) return;
  // Features stop in the reverse of their start order, and only if Start() started them.
  if (options_.start_features)
    for (auto f = features_.rbegin(); f != features_.rend(); ++f) (*f)->Stop();
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(5)).ok());
  // The contexts' cluster connections run on the server's I/O threads: Close() ends them while
  // the drained server still exists, as in main.
  if (options_.start_features)
    for (auto f = features_.rbegin(); f != features_.rend(); ++f) (*f)->Close();
  features_.clear();
  // Queued operations use the cluster connections: their workers end first, as in main.
  if (queue_) queue_->Stop();
  queue_.reset();
  if (clusters_) clusters_->Stop();
  clusters_.reset();
  // Released last, because the steps above still rely on its I/O threads.
  server_.reset();
}

void ServiceFixture::Restart() {
  // Everything is rebuilt, and port 0 is asked for again, so the port may differ afterwards; the
  // home and the fake are kept.
  Stop();
  Start();
}

int ServiceFixture::port() const { return server_ ? server_->port() : 0; }

HttpReply ServiceFixture::Call(const std::string& method, const std::string& target,
                               const std::string& body,
                               std::map<std::string, std::string> headers) {
  auto r = HttpRequest(port(), method, target, std::move(headers), body);
  EXPECT_TRUE(r.has_value()) << method << " " << target;
  // A failed exchange is reported above and yields a default reply, so the caller can go on.
  return r.value_or(HttpReply{});
}

void ServiceFixture::Walk(const std::vector<Step>& steps, const std::string& prefix) {
  for (const auto& s : steps) {
    HttpReply r = Call(s.method, prefix + s.path, s.body, {{"Content-Type", s.type}});
    // A mismatch does not stop the walk; the later steps still run.
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.path << " " << s.body;
    EXPECT_EQ(r.body, s.reply) << s.method << " " << s.path << " " << s.body;
  }
}

}  // namespace zx::testing
