/*
 * Runs a Node chart server over TLS for tests, with certificates made for the run. TrustedCharts
 * makes the certificates, points SSL_CERT_FILE at their CA so that OpenSSL's default lookup in
 * this process trusts the server, and then starts FakeCharts with them. FakeCharts watches the
 * child's stdout file for the port and afterwards sends control requests over HTTPS with the same
 * CA. Each class owns a folder and deletes it when destroyed.
 */
#include "zx/testing/fake_charts.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "zx/base/atomic_file.h"
#include "zx/http/client.h"

namespace zx::testing {

std::filesystem::path FakeChartsDir() { return ZX_FAKE_CHARTS_SOURCE_DIR; }
std::string HelmBinary() { return ZX_HELM_BINARY; }

Result<std::unique_ptr<TrustedCharts>> TrustedCharts::Start(const std::string& prefix) {
  std::unique_ptr<TrustedCharts> suite(new TrustedCharts);
  // The process id keeps test processes that run in parallel apart. Two suites in one process need
  // different prefixes.
  suite->dir_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  auto pki = MakeTestPki(suite->dir_);
  if (!pki) return pki.error();
  suite->pki_ = *pki;
  ::setenv("SSL_CERT_FILE", suite->pki_.ca.c_str(), 1);
  auto charts = FakeCharts::Start(suite->pki_);
  if (!charts) return charts.error();
  suite->charts_ = std::move(*charts);
  return suite;
}

TrustedCharts::~TrustedCharts() {
  // The server is stopped first, because its certificate and key lie in the folder removed next.
  charts_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::unique_ptr<FakeCharts>> FakeCharts::Start(const TestPki& pki) {
  std::unique_ptr<FakeCharts> f(new FakeCharts());
  std::string tmpl = (std::filesystem::temp_directory_path() / "zx-fake-charts-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp failed");
  f->dir_ = tmpl;
  f->ca_file_ = pki.ca;
  const std::string out = (f->dir_ / "stdout").string();
  auto child =
      Subprocess({ZX_NODE_EXECUTABLE, (FakeChartsDir() / "src/main.js").string(), "--dir",
                  f->dir_.string(), "--cert", pki.cert, "--key", pki.key, "--helm", HelmBinary()})
          .StdoutToFile(out)
          .StderrToFile((f->dir_ / "stderr").string())
          .Start();
  if (!child) return child.error();
  f->child_ = std::make_unique<Child>(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // stdout goes to a file, so readiness is found by reading the whole file every 20 ms. The file
    // may not exist or be empty at first, which just means another round.
    auto text = ReadFile(out);
    if (text && text->find("\"listening\"") != std::string::npos) {
      auto at = text->find("\"port\":");
      f->port_ = std::atoi(text->c_str() + at + 7);
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the deadline, the child's stderr is the best hint at the cause, so it becomes part of the
  // error.
  auto err = ReadFile((f->dir_ / "stderr").string());
  return Error("fake charts did not start: " + (err ? *err : std::string()));
}

FakeCharts::~FakeCharts() {
  // The child may be absent if Start() failed before the launch. It ends before its folder is
  // removed.
  if (child_) child_->Terminate(std::chrono::seconds(2));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::string> FakeCharts::Control(const std::string& method, const std::string& path,
                                        const std::string& body) {
  zx::http::FetchOptions opts;
  opts.method = method;
  opts.body = body;
  opts.tls.ca_file = ca_file_;
  if (!body.empty()) opts.headers.emplace_back("Content-Type", "application/json");
  auto got = zx::http::FetchBlocking(url() + path, std::move(opts));
  if (!got) return got.error();
  // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 304 / 100 is 3.
  if (got->status / 100 != 2) return Error("fake charts answered " + std::to_string(got->status));
  return std::move(got->body);
}

Status FakeCharts::Fault(const std::string& json) {
  auto r = Control("POST", "/__fault", json);
  if (!r) return r.error();
  return Ok();
}

Status FakeCharts::ClearFaults() {
  auto r = Control("DELETE", "/__fault", "");
  if (!r) return r.error();
  return Ok();
}

Result<std::string> FakeCharts::Requests() { return Control("GET", "/__requests", ""); }

}  // namespace zx::testing
