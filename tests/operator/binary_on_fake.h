#pragma once

// The service binary on a kubeconfig of a fake API server, for tests of who may reach it: the
// fake, the home folder, and starts (and restarts) of the binary on the same files.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operator_process.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {

class BinaryOnFake : public ::testing::Test {
 protected:
  // Starts the fake; its idle time-out is short, so that a test can cross it.
  void StartFake(std::string seed_yaml) {
    zx::testing::FakeApiServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(200);
    options.seed_yaml = std::move(seed_yaml);
    auto fake = zx::testing::FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
  }

  // Starts the binary on `kubeconfig_`, with `env` besides, ending the one before if any.
  void StartService(std::map<std::string, std::string> env = {}) {
    proc_.reset();
    proc_ = std::make_unique<OperatorProcess>(
        home_.path(), std::vector<std::string>{"-port", "0", "-kubeconfig", kubeconfig_.string()},
        std::move(env));
    auto port = proc_->WaitForPort();
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc_->StderrLines());
    port_ = *port;
  }

  // Waits until the fake's idle time-out has closed the service's kept connections.
  void CrossIdleGap() {
    auto before = fake_->ConnectionState();
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(fake_->AwaitIdleClosed(before->idle_closed).ok());
  }

  TempDir home_;
  std::filesystem::path kubeconfig_ = home_.path() / "kubeconfig";
  std::unique_ptr<zx::testing::FakeApiServer> fake_;
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};

}  // namespace zephranox::testing
