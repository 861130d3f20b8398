#pragma once

// The monitoring stand-in (tests/fake-prometheus/fake-prometheus.mjs) as a child process on
// 127.0.0.1, driven over its /__fake/ control routes. Put it behind a Service of the fake API
// server with the annotation fake.zx/proxy-target: target().
//
//   auto prom = zx::testing::FakePrometheus::Start().value();
//   prom->Answers(R"({"up": {"value": "1"}})");
//   prom->Queries();  // the JSON list of queries seen

#include <memory>
#include <string>

#include "zx/base/result.h"
#include "zx/base/subprocess.h"

namespace zx::testing {

class FakePrometheus {
 public:
  // Starts the child and waits (up to 30 s) for its "listening <port>" line.
  static Result<std::unique_ptr<FakePrometheus>> Start();
  ~FakePrometheus();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value of fake.zx/proxy-target.
  std::string target() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // POST /__fake/<route> with the JSON text (answers, fail, delay, reset, ...).
  Status Control(const std::string& route, const std::string& json = "{}");
  Status Answers(const std::string& json) { return Control("answers", json); }
  // GET /__fake/queries.
  Result<std::string> Queries();

 private:
  FakePrometheus() = default;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace zx::testing
