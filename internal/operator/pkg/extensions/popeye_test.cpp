/*
 * Runs PopeyeScanner end to end against two fake API servers and checks the order of runs, the
 * deadline, the handling of a forbidden kind and the error texts. The fixture writes a kubeconfig
 * for each server and loads it into the store that the scanner looks clusters up in. Runs are
 * coroutines on one background thread; each hands its reply to the test thread through a promise,
 * so a test can start several and wait for them in the order it chooses. Tests share nothing but
 * the fixture's members, which are set up anew for each.
 */
#include "pkg/extensions/popeye.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/kubeconfig/store.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::extensions {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using zx::testing::FakeApiServer;

using Reply = zx::Result<json::object>;

// The name and the promise are taken by value because the coroutine goes on after Start() has
// returned. The scanner is only pointed to, so a test must keep it alive until the future is
// ready.
asio::awaitable<void> RunInto(PopeyeScanner* scanner, std::string name,
                              std::shared_ptr<std::promise<Reply>> done) {
  done->set_value(co_await scanner->GenerateClusterReport(name));
}

// Two fake clusters filed as "a" and "b", and the scanner on one request thread.
class LintRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zx-lint-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    store_ = kubeconfig::NewContextStore();
    for (const char* name : {"a", "b"}) {
      auto fake = FakeApiServer::Start();
      ASSERT_TRUE(fake.ok()) << fake.error().what();
      zx::testing::KubeconfigOptions named;
      named.context = name;
      named.cluster = name;
      auto path = (*fake)->WriteKubeconfig(dir_ / name, named);
      ASSERT_TRUE(path.ok());
      ASSERT_TRUE(
          kubeconfig::LoadAndStoreKubeConfigs(*store_, path->string(), kubeconfig::KubeConfig)
              .ok());
      fakes_[name] = std::move(*fake);
    }
    clusters_ = std::make_shared<clusters::Clusters>(store_);
    // Started last, once the store and the clusters exist, since coroutines on this thread use
    // them.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The order matters: dropping the guard lets io_.run() return when the last coroutine is done,
    // and the join waits for that. Only then are the clusters stopped and the files removed, so no
    // run loses them halfway.
    work_.reset();
    thread_.join();
    clusters_->Stop();
    fs::remove_all(dir_);
  }

  std::future<Reply> Start(PopeyeScanner& scanner, std::string name) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto f = done->get_future();
    asio::co_spawn(io_, RunInto(&scanner, std::move(name), done), asio::detached);
    return f;
  }
  static bool Ready(std::future<zx::Result<json::object>>& f) {
    // A zero wait polls without blocking, and leaves the result in the future for a later get().
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  fs::path dir_;
  std::shared_ptr<kubeconfig::ContextStore> store_;
  std::map<std::string, std::unique_ptr<FakeApiServer>> fakes_;
  std::shared_ptr<clusters::Clusters> clusters_;
  asio::io_context io_;
  // Without this guard io_.run() would return at once, as nothing is queued before the first
  // Start(). It is built from io_, so it must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(LintRuns, OneClusterWaitsItsTurnWhileAnotherRunsAndAHangEndsAtTheDeadline) {
  // The list timeout keeps its default of 30 s, so the 8 s deadline is what ends the hung run.
  // With a list timeout below 8 s the run would go on without its pods instead of failing.
  PopeyeScanner scanner(store_, clusters_, {.deadline = std::chrono::seconds(8)});
  zx::testing::FakeFault hang;
  hang.method = "GET";
  hang.path = "^/api/v1/pods";
  hang.hang = true;
  // One use only: the first run's pod list takes the hang, and the second run's list is answered.
  hang.times = 1;
  ASSERT_TRUE(fakes_["a"]->InjectFault(hang).ok());
  auto first = Start(scanner, "a");
  auto second = Start(scanner, "a");
  auto other = Start(scanner, "b");
  // "b" is not held up by the hung run of "a", and the second run of "a" waits for the first.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto b = other.get();
  ASSERT_TRUE(b.ok()) << b.error().what();
  EXPECT_EQ(b->at("ClusterName"), "b");
  EXPECT_FALSE(Ready(first));
  EXPECT_FALSE(Ready(second));

  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto a1 = first.get();
  ASSERT_FALSE(a1.ok());
  EXPECT_EQ(a1.error().what(), "lint timed out after 8s");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto a2 = second.get();
  // The second run spent about 8 s queued behind the first and still succeeds under an 8 s
  // deadline, so the time spent waiting for the lock is not charged to the run.
  ASSERT_TRUE(a2.ok()) << a2.error().what();
  EXPECT_EQ(a2->at("ContextName"), "a");
  // The second run listed pods only after the first had given up.
  size_t pod_lists = 0;
  auto requests = fakes_["a"]->Requests();
  ASSERT_TRUE(requests.ok());
  for (const auto& r : *requests)
    if (r.path == "/api/v1/pods") ++pod_lists;
  // One request from the hung run and one from the run that succeeded. A retry of the hung list,
  // or a second run that never listed pods, would change the count.
  EXPECT_EQ(pod_lists, 2u);
}

// A user who may not list secrets (a read-only role): the report grades what it read, as on a
// cluster where everything could be read, and names the kind it could not.
TEST_F(LintRuns, AForbiddenKindIsNamedNotGraded) {
  const std::string cm =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, namespace: default}\n";
  // Both clusters get the same object, so any difference in score or grade can come only from the
  // access rule set on "a".
  for (const char* name : {"a", "b"}) ASSERT_TRUE(fakes_[name]->Seed(cm).ok());
  ASSERT_TRUE(fakes_["a"]
                  ->Control("POST", "/__fake/access",
                            R"({"namespaces":[],"clusterWide":false,"resources":["secrets"]})")
                  .ok());
  PopeyeScanner scanner(store_, clusters_);
  auto a = Start(scanner, "a").get();
  auto b = Start(scanner, "b").get();
  ASSERT_TRUE(a.ok()) << a.error().what();
  ASSERT_TRUE(b.ok()) << b.error().what();
  const json::object& limited = a->at("popeye").as_object();
  const json::object& full = b->at("popeye").as_object();
  EXPECT_EQ(limited.at("unread"), json::array{"secrets"});
  // A full read leaves the member out altogether; an empty array would fail here.
  EXPECT_EQ(full.if_contains("unread"), nullptr);
  EXPECT_EQ(limited.at("score"), full.at("score"));
  EXPECT_EQ(limited.at("grade"), full.at("grade"));
  EXPECT_NE(limited.at("errors").at("secrets").as_string().find("forbidden"), std::string::npos);
}

TEST_F(LintRuns, UnknownClusterAndStatus) {
  PopeyeScanner scanner(store_, clusters_);
  auto none = Start(scanner, "nope").get();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().what(), "context 'nope' not found: key not found");
  const ScannerStatus s = scanner.CheckAvailability();
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Version, "v0.21.x");
  EXPECT_EQ(s.Method, "library");
  EXPECT_EQ(s.Error, "");
}

}  // namespace
}  // namespace zephranox::extensions
