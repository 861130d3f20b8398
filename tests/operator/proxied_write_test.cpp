// Large writes through the Kubernetes API proxy route, as curl sends them: with a body over
// 1 MiB it asks "Expect: 100-continue" and waits for the interim answer. The service answers
// it, and the client must then get the API server's final answer, with the object made once;
// over plain HTTP and TLS to the fake, across its idle closes and a restart of the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "operator_process.h"
#include "zx/base/subprocess.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using zx::testing::FakeApiServer;
using zx::testing::FakeTransport;

// A ConfigMap over 1 MiB as sent, under the API server's 1 MiB object limit once stored: a
// 900 KiB value and padding of JSON white space.
std::string BigConfigMap() {
  std::string body = R"({"apiVersion":"v1","kind":"ConfigMap",)";
  body += R"("metadata":{"generateName":"big-","namespace":"default"},)";
  body += R"("data":{"blob":")" + std::string(900 * 1024, 'x') + "\"}";
  body += std::string(400 * 1024, ' ') + "}";
  return body;
}

class ProxiedWriteTest : public ::testing::TestWithParam<FakeTransport> {
 protected:
  void SetUp() override {
    zx::testing::FakeApiServerOptions options;
    options.transport = GetParam();
    options.idle_timeout = std::chrono::milliseconds(200);
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
    auto kubeconfig = fake_->WriteKubeconfig(home_.path() / "kubeconfig");
    ASSERT_TRUE(kubeconfig.ok()) << kubeconfig.error().what();
    kubeconfig_ = *kubeconfig;
    body_file_ = home_.path() / "big.json";
    std::ofstream(body_file_) << BigConfigMap();
    ASSERT_GT(fs::file_size(body_file_), size_t{1} << 20);
  }

  void StartService() {
    proc_ = std::make_unique<OperatorProcess>(
        home_.path(), std::vector<std::string>{"-port", "0", "-kubeconfig", kubeconfig_.string()});
    auto port = proc_->WaitForPort(std::chrono::seconds(60));
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc_->StderrLines());
    port_ = *port;
  }

  // The names of the ConfigMaps that the writes made.
  std::vector<std::string> Made() {
    std::vector<std::string> out;
    auto list = fake_->Control("GET", "/api/v1/namespaces/default/configmaps");
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return out;
    const json::value parsed = json::parse(*list);
    for (const auto& item : parsed.at("items").as_array()) {
      std::string name(item.at("metadata").at("name").as_string());
      if (name.rfind("big-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Posts the body with curl as a user would; checks that curl asked for 100-continue and that
  // the answer is the created object.
  void PostWithCurl(const std::string& when) {
    SCOPED_TRACE(when);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                            "/api/v1/clusters/fake/api/v1/namespaces/default/configmaps";
    auto run = zx::Subprocess({"curl", "-sS", "-v", "-o", "-", "-w", "\nSTATUS=%{http_code}\n",
                               "-H", "Content-Type: application/json", "--data-binary",
                               "@" + body_file_.string(), url})
                   .Timeout(std::chrono::seconds(30))
                   .Run();
    ASSERT_TRUE(run.ok()) << run.error().what();
    EXPECT_NE(run->err.find("> Expect: 100-continue"), std::string::npos) << run->err;
    EXPECT_NE(run->err.find("< HTTP/1.1 100 Continue"), std::string::npos) << run->err;
    ASSERT_NE(run->out.find("\nSTATUS=201\n"), std::string::npos) << run->out.substr(0, 400) << "\n"
                                                                  << run->err;
    auto created = json::parse(run->out.substr(0, run->out.rfind("\nSTATUS=")));
    EXPECT_EQ(created.at("kind").as_string(), "ConfigMap");
    EXPECT_EQ(created.at("data").at("blob").as_string().size(), 900u * 1024);
  }

  TempDir home_;
  std::unique_ptr<FakeApiServer> fake_;
  fs::path kubeconfig_, body_file_;
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};

TEST_P(ProxiedWriteTest, ALargeCurlPostGetsTheCreatedObjectOnce) {
  StartService();
  PostWithCurl("first write");
  EXPECT_EQ(Made().size(), 1u);

  // The service answered the 100-continue itself: the API server is not asked for one.
  auto seen = fake_->Requests();
  ASSERT_TRUE(seen.ok());
  bool posted = false;
  for (const auto& r : *seen) {
    if (r.method != "POST" || r.path != "/api/v1/namespaces/default/configmaps") continue;
    posted = true;
    EXPECT_EQ(r.headers.count("expect"), 0u);
    EXPECT_EQ(r.body_size, fs::file_size(body_file_));
  }
  EXPECT_TRUE(posted);

  // Across the fake's close of the idle kept connection.
  auto state = fake_->ConnectionState();
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(fake_->AwaitIdleClosed(state->idle_closed).ok());
  PostWithCurl("after an idle close");
  EXPECT_EQ(Made().size(), 2u);

  // And once the service has started again.
  proc_->Signal(SIGTERM);
  StartService();
  PostWithCurl("after a restart");
  EXPECT_EQ(Made().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ProxiedWriteTest,
                         ::testing::Values(FakeTransport::kHttp, FakeTransport::kHttps),
                         [](const auto& info) {
                           return info.param == FakeTransport::kHttp ? "Http" : "Https";
                         });

}  // namespace
}  // namespace zephranox::testing
