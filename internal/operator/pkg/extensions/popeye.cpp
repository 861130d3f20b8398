#include "pkg/extensions/popeye.h"

#include <cmath>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "pkg/extensions/lint.h"
#include "pkg/logger/logger.h"

namespace zephranox::extensions {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using logger::LevelInfo;
using logger::Log;

// The lists of one run, read side by side on the run's executor (so its members need no lock);
// shared with the readers, which may outlive a run that timed out.
struct Reading {
  Snapshot snapshot;
  size_t remaining = 0;
  std::shared_ptr<asio::steady_timer> wake;
  std::shared_ptr<zx::kube::Cancellation> cancel = std::make_shared<zx::kube::Cancellation>();
};

asio::awaitable<void> ReadOne(std::shared_ptr<const zx::kube::RestClient> rest, LintedKind kind,
                              std::shared_ptr<Reading> r) {
  try {
    auto resource = rest->Resource({kind.group, kind.version, kind.resource});
    zx::kube::ListOptions opts;
    opts.cancel = r->cancel;
    if (kind.metadata_only) opts.accept = std::string(zx::kube::kMetadataListAccept);
    auto list = co_await resource.ListAll(opts);
    if (list)
      r->snapshot.lists.emplace(kind.resource, json::value(std::move(*list)));
    else
      r->snapshot.errors[kind.resource] = list.error().what();
  } catch (const std::exception& e) {
    r->snapshot.errors[kind.resource] = e.what();
  }
  if (--r->remaining == 0) r->wake->cancel();
}

// Every list of LintedKinds(), or none when the deadline came first (the lists still running
// are cancelled).
asio::awaitable<std::shared_ptr<Reading>> ReadCluster(
    std::shared_ptr<const zx::kube::RestClient> rest, std::chrono::steady_clock::time_point end) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<Reading>();
  r->wake = std::make_shared<asio::steady_timer>(ex, end);
  r->remaining = LintedKinds().size();
  for (const auto& kind : LintedKinds()) asio::co_spawn(ex, ReadOne(rest, kind, r), asio::detached);
  while (r->remaining > 0) {
    boost::system::error_code ec;
    co_await r->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;  // the deadline
  }
  if (r->remaining > 0) {
    r->cancel->Cancel();
    co_return nullptr;
  }
  co_return r;
}

// Reads that never fail, for the decoding.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}
int64_t Number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double() && std::isfinite(v->as_double()) && std::fabs(v->as_double()) < 9.2e18)
    return static_cast<int64_t>(v->as_double());
  return 0;
}

json::object DecodePopeye(const json::object& in) {
  json::object out;
  out["report_time"] = Text(in, "report_time");
  out["score"] = Number(in, "score");
  out["grade"] = Text(in, "grade");
  json::array sections;
  if (const json::value* s = in.if_contains("sections"); s != nullptr && s->is_array()) {
    for (const auto& sv : s->as_array()) {
      if (!sv.is_object()) continue;
      const json::object& so = sv.as_object();
      json::object section;
      section["linter"] = Text(so, "linter");
      section["gvr"] = Text(so, "gvr");
      const json::value* t = so.if_contains("tally");
      if (t != nullptr && t->is_object()) {
        const json::object& to = t->as_object();
        section["tally"] = json::object{{"ok", Number(to, "ok")},
                                        {"info", Number(to, "info")},
                                        {"warning", Number(to, "warning")},
                                        {"error", Number(to, "error")},
                                        {"score", Number(to, "score")}};
      } else {
        section["tally"] = nullptr;
      }
      json::object issues;
      if (const json::value* iv = so.if_contains("issues"); iv != nullptr && iv->is_object()) {
        for (const auto& [path, list] : iv->as_object()) {
          json::array a;
          if (list.is_array())
            for (const auto& i : list.as_array()) {
              if (!i.is_object()) continue;
              const json::object& io = i.as_object();
              a.push_back(json::object{{"group", Text(io, "group")},
                                       {"gvr", Text(io, "gvr")},
                                       {"level", Number(io, "level")},
                                       {"message", Text(io, "message")}});
            }
          issues[path] = std::move(a);
        }
      }
      if (!issues.empty()) section["issues"] = std::move(issues);
      sections.push_back(std::move(section));
    }
  }
  if (!sections.empty()) out["sections"] = std::move(sections);
  if (const json::value* e = in.if_contains("errors");
      e != nullptr && e->is_object() && !e->as_object().empty())
    out["errors"] = json::object(e->as_object(), {});
  return out;
}

}  // namespace

zx::Task<ClusterLocks::Held> ClusterLocks::Acquire(std::string key) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(mu_);
    Entry& e = entries_[key];
    if (!e.busy) {
      e.busy = true;
      co_return Held(this, std::move(key));
    }
    timer = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    e.waiters.push_back(Waiter{timer, ex});
  }
  // Woken by Release, which hands the lock over without freeing it.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return Held(this, std::move(key));
}

void ClusterLocks::Release(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.waiters.empty()) {
    entries_.erase(it);
    return;
  }
  Waiter next = std::move(it->second.waiters.front());
  it->second.waiters.pop_front();
  // On the waiter's own executor: its wait has begun by then. An expiry in the past ends a
  // pending wait and makes a later one complete at once.
  asio::post(next.executor,
             [t = next.timer] { t->expires_at(std::chrono::steady_clock::time_point::min()); });
}

PopeyeScanner::PopeyeScanner(std::shared_ptr<kubeconfig::ContextStore> kubeConfigStore,
                             std::shared_ptr<clusters::Clusters> clusters, PopeyeOptions options)
    : kubeConfigStore_(std::move(kubeConfigStore)),
      clusters_(std::move(clusters)),
      options_(options) {}

ScannerStatus PopeyeScanner::CheckAvailability() const {
  return ScannerStatus{.Available = true, .Version = "v0.21.x", .Method = "library", .Error = ""};
}

zx::Result<json::object> DecodeReport(std::string_view json_text, const std::string& clusterName) {
  boost::system::error_code ec;
  json::value doc = json::parse(json_text, ec);
  if (ec) return zx::Error("failed to parse Popeye JSON output: " + ec.message());
  if (!doc.is_object()) return zx::Error("failed to parse Popeye JSON output: not an object");
  const json::object& top = doc.as_object();
  json::object popeye;
  if (const json::value* p = top.if_contains("popeye"); p != nullptr && p->is_object()) {
    popeye = DecodePopeye(p->as_object());
  } else if (top.contains("score") && top.contains("grade")) {
    // The report's members at the top level of the document.
    popeye = DecodePopeye(top);
  } else {
    return zx::Error("failed to parse Popeye JSON output: the document holds no report");
  }
  json::object out;
  out["popeye"] = std::move(popeye);
  out["ClusterName"] = clusterName;
  out["ContextName"] = clusterName;
  return out;
}

zx::Task<zx::Result<json::object>> PopeyeScanner::GenerateClusterReport(std::string clusterName) {
  auto held = co_await locks_.Acquire(clusterName);
  auto context = kubeConfigStore_->GetContext(clusterName);
  if (!context)
    co_return zx::Error("context '" + clusterName + "' not found: " + context.error().what());
  Log(LevelInfo, {{"cluster", clusterName}, {"source", std::to_string((*context)->Source)}},
      nullptr, "Starting Popeye cluster scan using library...");
  // The chosen context with its own configuration: the cluster's REST client.
  auto clients = clusters_->For(clusterName);
  if (!clients) co_return zx::Error("failed to initialize Popeye", clients.error());
  std::shared_ptr<const zx::kube::RestClient> rest = (*clients)->Rest();

  const auto end = std::chrono::steady_clock::now() + options_.deadline;
  const std::string timed_out =
      "lint timed out after " + std::to_string(options_.deadline.count()) + "s";
  auto reading = co_await ReadCluster(rest, end);
  if (!reading) co_return zx::Error(timed_out).WithCode(zx::ErrorCode::kDeadlineExceeded);

  // The lint behind a barrier: a fault in a check ends this run, not the service. The report
  // goes to this run's own buffer; standard output and standard error are left alone.
  std::string captured;
  int64_t score = 0;
  size_t err_count = 0;
  try {
    const LintReport report = Lint(reading->snapshot, std::chrono::system_clock::now());
    score = report.Score;
    for (const auto& s : report.Sections) err_count += static_cast<size_t>(s.Tally.Error);
    WriteReport(report, [&captured](std::string_view text) { captured.append(text); });
  } catch (const std::exception& e) {
    co_return zx::Error(std::string("failed to run Popeye scan: ") + e.what());
  } catch (...) {
    co_return zx::Error("failed to run Popeye scan: unknown fault");
  }
  reading.reset();
  if (std::chrono::steady_clock::now() > end)
    co_return zx::Error(timed_out).WithCode(zx::ErrorCode::kDeadlineExceeded);
  Log(LevelInfo,
      {{"cluster", clusterName},
       {"score", std::to_string(score)},
       {"errCount", std::to_string(err_count)}},
      nullptr, "Popeye scan completed");
  Log(LevelInfo, {{"cluster", clusterName}, {"output_size", std::to_string(captured.size())}},
      nullptr, "Captured Popeye output");
  if (captured.empty()) co_return zx::Error("Popeye output is empty");
  const auto brace = captured.find('{');
  if (brace == std::string::npos) co_return zx::Error("no JSON found in Popeye output");
  const std::string_view json_text = std::string_view(captured).substr(brace);
  Log(LevelInfo, {{"cluster", clusterName}, {"json_size", std::to_string(json_text.size())}},
      nullptr, "Extracted JSON from output");
  auto decoded = DecodeReport(json_text, clusterName);
  if (!decoded) co_return decoded.error();
  const json::object& popeye = decoded->at("popeye").as_object();
  Log(LevelInfo,
      {{"cluster", clusterName},
       {"score", std::to_string(popeye.at("score").as_int64())},
       {"grade", std::string(popeye.at("grade").as_string())}},
      nullptr, "Popeye scan report generated successfully");
  co_return std::move(*decoded);
}

}  // namespace zephranox::extensions
