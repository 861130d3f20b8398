/*
 * Runs a Node script that plays a Prometheus server over plain HTTP. Start() launches it on a free
 * port and polls its stdout file until the port is printed; after that Control() posts JSON to its
 * steering routes and Queries() fetches what it recorded. The object owns the child and the
 * temporary folder with its output.
 */
#include "zx/testing/fake_prometheus.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "zx/base/atomic_file.h"
#include "zx/http/client.h"

namespace zx::testing {

Result<std::unique_ptr<FakePrometheus>> FakePrometheus::Start() {
  std::unique_ptr<FakePrometheus> f(new FakePrometheus());
  std::string tmpl = (std::filesystem::temp_directory_path() / "zx-fake-prom-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp failed");
  f->dir_ = tmpl;
  const std::string out = f->dir_ + "/stdout";
  auto child = Subprocess({ZX_NODE_EXECUTABLE, ZX_FAKE_PROMETHEUS_SCRIPT, "--port", "0"})
                   .StdoutToFile(out)
                   .StderrToFile(f->dir_ + "/stderr")
                   .Start();
  if (!child) return child.error();
  f->child_ = std::make_unique<Child>(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = ReadFile(out);
    if (text) {
      // The newline has to be there too, since the file may be read in the middle of a write:
      // "listening 90" could still become "listening 9091". The 10 added below is the length of
      // "listening ", and atoi stops at the newline.
      if (auto at = text->find("listening ");
          at != std::string::npos && text->find('\n', at) != std::string::npos) {
        f->port_ = std::atoi(text->c_str() + at + 10);
        return f;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto err = ReadFile(f->dir_ + "/stderr");
  return Error("fake prometheus did not start: " + (err ? *err : std::string()));
}

FakePrometheus::~FakePrometheus() {
  // The child is stopped before the folder that holds its output files is deleted.
  if (child_) child_->Terminate(std::chrono::seconds(2));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status FakePrometheus::Control(const std::string& route, const std::string& json) {
  zx::http::FetchOptions opts;
  // The fake speaks plain HTTP, so the request has to allow it explicitly.
  opts.allow_http = true;
  opts.method = "POST";
  opts.body = json;
  opts.headers.emplace_back("Content-Type", "application/json");
  auto got = zx::http::FetchBlocking(target() + "/__fake/" + route, std::move(opts));
  if (!got) return got.error();
  // Any status outside 2xx is an error, with the body added because it may explain the refusal.
  if (got->status / 100 != 2)
    return Error("fake prometheus answered " + std::to_string(got->status) + ": " + got->body);
  return Ok();
}

Result<std::string> FakePrometheus::Queries() {
  zx::http::FetchOptions opts;
  opts.allow_http = true;
  auto got = zx::http::FetchBlocking(target() + "/__fake/queries", std::move(opts));
  if (!got) return got.error();
  return std::move(got->body);
}

}  // namespace zx::testing
