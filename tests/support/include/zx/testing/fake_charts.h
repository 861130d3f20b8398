#pragma once

// The Helm stand-ins (tests/fake-charts): a chart repository made at start by real helm, and
// a chart hub API, on one HTTPS server whose certificate comes from the test PKI.
//
//   auto charts = zx::testing::FakeCharts::Start(pki).value();
//   charts->repo_url();   // "https://127.0.0.1:<port>/charts"
//   charts->Fault(R"({"path": "/feed/rss", "status": 404})");

#include <filesystem>
#include <memory>
#include <string>

#include "zx/base/result.h"
#include "zx/base/subprocess.h"
#include "zx/testing/test_ca.h"

namespace zx::testing {

class FakeCharts {
 public:
  // Starts the stand-in (helm packages the charts first; bounded by 60 s).
  static Result<std::unique_ptr<FakeCharts>> Start(const TestPki& pki);
  ~FakeCharts();

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string repo_url() const { return url() + "/charts"; }
  // The folder of the packaged charts (index.yaml and the archives).
  std::filesystem::path charts_dir() const { return dir_ / "charts"; }

  // POST /__fault with the JSON text; ClearFaults() drops them all.
  Status Fault(const std::string& json);
  Status ClearFaults();
  // GET /__requests: the JSON list of requests seen.
  Result<std::string> Requests();

 private:
  FakeCharts() = default;
  Result<std::string> Control(const std::string& method, const std::string& path,
                              const std::string& body);
  std::filesystem::path dir_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// What a suite of chart tests shares: a test PKI in a folder of its own, trusted through
// SSL_CERT_FILE by the service's outbound client and every helm it runs, and the stand-in on it.
//
//   auto suite = zx::testing::TrustedCharts::Start("zx-helm-pki-").value();
//   suite->charts().repo_url();
class TrustedCharts {
 public:
  // `prefix` names the PKI folder under the temporary folder (with the pid after it).
  static Result<std::unique_ptr<TrustedCharts>> Start(const std::string& prefix);
  // Stops the stand-in and removes the PKI folder.
  ~TrustedCharts();

  const TestPki& pki() const { return pki_; }
  FakeCharts& charts() { return *charts_; }

 private:
  TrustedCharts() = default;
  std::filesystem::path dir_;
  TestPki pki_;
  std::unique_ptr<FakeCharts> charts_;
};

// tests/fake-charts.
std::filesystem::path FakeChartsDir();
// tools/bin/helm.
std::string HelmBinary();

}  // namespace zx::testing
