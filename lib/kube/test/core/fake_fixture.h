/*
 * Runs a fake API server for a test and builds REST clients that reach it through a kubeconfig
 * file. StartFake has to come first, because Config, and the Client overload that takes kubeconfig
 * options, use the server it stores. Config has the server write the file, loads it and converts
 * it to a RestConfig; Client turns that into a client on the fixture's I/O executor, and Run
 * drives the test's coroutines there.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "test_util.h"
#include "zx/kube/discovery.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/rest_client.h"
#include "zx/testing/fake_apiserver.h"

namespace zx::kube::testing {

namespace json = boost::json;
using zx::testing::FakeApiServer;
using zx::testing::FakeApiServerOptions;
using zx::testing::KubeconfigOptions;

inline const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const GroupVersionResource kPods{"", "v1", "pods"};

// A fake API server, a kubeconfig for it and an I/O thread, per test.
class FakeFixture : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this function alone. After a failed start the test body goes on with
  // fake_ still null, unless it checks for a fatal failure.
  void StartFake(FakeApiServerOptions options = {}) {
    auto fake = FakeApiServer::Start(std::move(options));
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
  }
  // The REST configuration of a kubeconfig written by the fake.
  Result<RestConfig> Config(KubeconfigOptions options = {}) {
    // The counter gives each call a file of its own, kubeconfig-1, then kubeconfig-2, so one test
    // can hold several configurations.
    auto path =
        fake_->WriteKubeconfig(home_.dir() / ("kubeconfig-" + std::to_string(++n_)), options);
    if (!path) return path.error();
    auto cfg = LoadKubeconfigFile(path->string());
    if (!cfg) return cfg.error();
    return RestConfigFromKubeconfig(*cfg);
  }
  std::shared_ptr<RestClient> Client(RestConfig config) {
    auto c = RestClient::Create(io_.executor(), std::move(config));
    // EXPECT_TRUE, because the bare return inside ASSERT_TRUE does not compile in a function that
    // returns a value. Callers get nullptr on failure.
    EXPECT_TRUE(c.ok()) << c.error().what();
    return c.ok() ? *c : nullptr;
  }
  std::shared_ptr<RestClient> Client(KubeconfigOptions options = {}) {
    auto rc = Config(options);
    EXPECT_TRUE(rc.ok()) << rc.error().what();
    return rc.ok() ? Client(*rc) : nullptr;
  }
  template <typename T>
  T Run(asio::awaitable<T> task) {
    return io_.Run(std::move(task));
  }
  static json::object ConfigMap(const std::string& name, const std::string& ns = "default") {
    return json::object{{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", name}, {"namespace", ns}}},
                        {"data", {{"k", "v"}}}};
  }

  // Members are destroyed in reverse order: the I/O thread goes before the server, and the home
  // folder last.
  TempHome home_;
  std::unique_ptr<FakeApiServer> fake_;
  IoThread io_{2};
  int n_ = 0;
};

// Steps through objects only. A missing key, or a step into an array or scalar, gives "", which
// looks the same as an empty string value. A value that is not a string comes back as JSON text:
// for ConfigMap("a"), {"metadata", "name"} gives a and {"data"} gives {"k":"v"}.
inline std::string Str(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* cur = &v;
  for (const char* k : path) {
    if (!cur->is_object()) return "";
    cur = cur->get_object().if_contains(k);
    if (!cur) return "";
  }
  return cur->is_string() ? std::string(cur->get_string()) : json::serialize(*cur);
}

}  // namespace zx::kube::testing
