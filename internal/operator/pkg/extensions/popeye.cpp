/*
 * Scans one cluster for problems and returns the result as a JSON report. A scan first takes the
 * cluster's lock, then reads the linted kinds side by side into a shared Reading, lints that
 * snapshot, writes the report into a string and decodes it again into a fixed shape. One deadline
 * covers reading and linting, and each list has a shorter-lived timer of its own, so a slow kind
 * can fail while the others are still used. A scan goes on with partial data as long as at least
 * one graded kind was read.
 */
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
  // Readers that have not finished yet. ReadCluster sets it and each reader takes one off as its
  // last act.
  size_t remaining = 0;
  // Serves two signals: its expiry means the run's deadline has come, and its cancellation means
  // the last reader is done.
  std::shared_ptr<asio::steady_timer> wake;
  std::chrono::steady_clock::time_point end;  // of the whole reading
  std::chrono::milliseconds list_timeout{0};  // of each list
  std::shared_ptr<zx::kube::Cancellation> cancel = std::make_shared<zx::kube::Cancellation>();
};

// The cancellation of one list: cancelled with the run, or when `timeout` passes first. Ends
// its timer and its link to the run when destroyed.
class ListDeadline {
 public:
  // Both callbacks capture the shared own_ and expired_ instead of `this`, because a timer handler
  // already queued may still run after this object is destroyed. The timer's clock starts here, at
  // construction.
  ListDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds timeout,
               std::shared_ptr<zx::kube::Cancellation> run)
      : run_(std::move(run)), timer_(ex, timeout) {
    link_ = run_->Register([own = own_] { own->Cancel(); });
    timer_.async_wait([own = own_, expired = expired_](const boost::system::error_code& ec) {
      // An error means the wait was cancelled by the destructor, so the list ended before its
      // timeout.
      if (ec) return;
      *expired = true;
      // The flag is set before the cancel, so a reader resumed by it already finds the timeout as
      // the cause.
      own->Cancel();
    });
  }
  ~ListDeadline() {
    // Unregistering matters because the run's cancellation outlives this list and would otherwise
    // keep the callback of a finished one.
    timer_.cancel();
    run_->Unregister(link_);
  }
  // A copy would unregister the same link a second time.
  ListDeadline(const ListDeadline&) = delete;
  ListDeadline& operator=(const ListDeadline&) = delete;

  const std::shared_ptr<zx::kube::Cancellation>& cancel() const { return own_; }
  bool expired() const { return *expired_; }

 private:
  // Held by shared ownership so that it still exists when the destructor unregisters from it.
  std::shared_ptr<zx::kube::Cancellation> run_;
  std::shared_ptr<zx::kube::Cancellation> own_ = std::make_shared<zx::kube::Cancellation>();
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
  std::uint64_t link_ = 0;
};

// One list, bounded by its own deadline and the run's.
asio::awaitable<void> ReadOne(std::shared_ptr<const zx::kube::RestClient> rest, LintedKind kind,
                              std::shared_ptr<Reading> r) {
  const std::chrono::milliseconds timeout = r->list_timeout;
  // Exceptions become this kind's error. One that got past the count at the end would leave
  // `remaining` above 0, and the run would then wait for its full deadline.
  try {
    auto resource = rest->Resource({kind.group, kind.version, kind.resource});
    auto deadline = std::make_unique<ListDeadline>(r->wake->get_executor(), timeout, r->cancel);
    zx::kube::ListOptions opts;
    opts.cancel = deadline->cancel();
    if (kind.metadata_only) opts.accept = std::string(zx::kube::kMetadataListAccept);
    auto list = co_await resource.ListAll(opts);
    // A list that arrived is kept even if its timer has fired in the meantime. Of the failures,
    // only the list's own expiry is worded as a timeout; a cancel from the run keeps the client's
    // error.
    if (list)
      r->snapshot.lists.emplace(kind.resource, json::value(std::move(*list)));
    else if (deadline->expired())
      r->snapshot.errors[kind.resource] =
          "list timed out after " + std::to_string(timeout.count()) + "ms";
    else
      r->snapshot.errors[kind.resource] = list.error().what();
  } catch (const std::exception& e) {
    r->snapshot.errors[kind.resource] = e.what();
  }
  // The last reader ends ReadCluster's wait early. After a timed-out run nobody waits on the timer
  // any more, and the cancel has no effect.
  if (--r->remaining == 0) r->wake->cancel();
}

// Every list of LintedKinds() into `r`, or none (null) when the run's deadline r->end came first
// (the lists still running are cancelled).
asio::awaitable<std::shared_ptr<Reading>> ReadCluster(
    std::shared_ptr<const zx::kube::RestClient> rest, std::shared_ptr<Reading> r) {
  auto ex = co_await asio::this_coro::executor;
  r->wake = std::make_shared<asio::steady_timer>(ex, r->end);
  // The full count is set before the first reader is spawned, so an early finisher cannot bring it
  // to 0 while others have yet to start.
  r->remaining = LintedKinds().size();
  // Each reader gets its own shared pointers to the client and the Reading, which keeps both alive
  // if this coroutine returns first.
  for (const auto& kind : LintedKinds()) asio::co_spawn(ex, ReadOne(rest, kind, r), asio::detached);
  // The last reader's cancel ends the wait with an error, and the loop then finds the count at 0.
  // If all the readers are done beforehand, there is no wait at all.
  while (r->remaining > 0) {
    boost::system::error_code ec;
    co_await r->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;  // the deadline
  }
  // The count decides, not the timer: if the last list came in just as the deadline passed, the
  // reading is still complete and is returned.
  if (r->remaining > 0) {
    r->cancel->Cancel();
    co_return nullptr;
  }
  co_return r;
}

// Sets the two time limits only; ReadCluster must fill in `wake` and `remaining` before a reader
// uses them.
std::shared_ptr<Reading> NewReading(std::chrono::steady_clock::time_point end,
                                    std::chrono::milliseconds list_timeout) {
  auto r = std::make_shared<Reading>();
  r->end = end;
  r->list_timeout = list_timeout;
  return r;
}

// Reads that never fail, for the decoding.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}
// Fractions are cut off, so 87.9 becomes 87. A missing member or one that is no number gives 0.
int64_t Number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  // The bound lies just under 2^63, about 9.223e18, because casting a double outside the int64
  // range is undefined; NaN and infinity are turned away first.
  if (v->is_double() && std::isfinite(v->as_double()) && std::fabs(v->as_double()) < 9.2e18)
    return static_cast<int64_t>(v->as_double());
  return 0;
}

// Rebuilds the report member by member, so unknown members of the input are dropped. The time,
// score and grade are always written, with fixed types, and LintReading relies on that; empty
// sections, issues, unread and errors are left out altogether.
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
        // A section without a usable tally keeps the member as null, so readers can count on the
        // key.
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
          // The path stays even when its value was no array or held no objects; it then maps to an
          // empty array.
          issues[path] = std::move(a);
        }
      }
      if (!issues.empty()) section["issues"] = std::move(issues);
      sections.push_back(std::move(section));
    }
  }
  if (!sections.empty()) out["sections"] = std::move(sections);
  json::array unread;
  if (const json::value* u = in.if_contains("unread"); u != nullptr && u->is_array())
    for (const auto& name : u->as_array())
      if (name.is_string()) unread.push_back(name);
  if (!unread.empty()) out["unread"] = std::move(unread);
  // Copied as it stands: unlike the other members, its values are not checked for their type.
  if (const json::value* e = in.if_contains("errors");
      e != nullptr && e->is_object() && !e->as_object().empty())
    out["errors"] = json::object(e->as_object(), {});
  return out;
}

}  // namespace

// Grants the lock of one key to one holder at a time, with waiters served in order of arrival. The
// key is taken by value because the coroutine may be suspended long after the caller's string is
// gone.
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
    // This expiry is never reached by itself, so only Release ends the wait. The timer is queued
    // under the mutex, which the block's end lets go before the coroutine suspends.
    timer = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    e.waiters.push_back(Waiter{timer, ex});
  }
  // Woken by Release, which hands the lock over without freeing it.
  boost::system::error_code ec;
  // The error is ignored because both outcomes mean ownership: moving the expiry aborts a wait
  // already pending, while a wait started afterwards completes normally.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return Held(this, std::move(key));
}

// An entry exists only while its key is held, so the map does not grow with every cluster ever
// scanned. With waiters present the entry stays busy: if A releases while B and C wait, B gets the
// lock, C stays queued, and a newcomer lines up behind C.
void ClusterLocks::Release(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.waiters.empty()) {
    entries_.erase(it);
    return;
  }
  // Moved out first, since pop_front destroys the element that the posted handler needs.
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

// The answer is constant, as the linter is built in: nothing is probed and no cluster is
// contacted.
ScannerStatus PopeyeScanner::CheckAvailability() const {
  return ScannerStatus{.Available = true, .Version = "v0.21.x", .Method = "library", .Error = ""};
}

// Accepts a report under "popeye" or, failing that, a document that itself has both a score and a
// grade. Text that does not parse, or holds neither form, comes back as an error instead of an
// empty report.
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
  // Both names are filled from the same argument, because a cluster is addressed by its context
  // name here.
  out["ClusterName"] = clusterName;
  out["ContextName"] = clusterName;
  return out;
}

namespace {

// The lint of what was read behind a barrier, its report captured and decoded, with a log line
// for each step. The lists are let go once linted. Past `end` the run has timed out with
// `timed_out`.
zx::Result<json::object> LintReading(std::shared_ptr<Reading> reading,
                                     const std::string& clusterName,
                                     std::chrono::steady_clock::time_point end,
                                     const std::string& timed_out) {
  // The lint behind a barrier: a fault in a check ends this run, not the service. The report
  // goes to this run's own buffer; standard output and standard error are left alone.
  std::string captured;
  int64_t score = 0;
  // Sums the error tallies of all sections, for the log line only.
  size_t err_count = 0;
  try {
    const LintReport report = Lint(reading->snapshot, std::chrono::system_clock::now());
    score = report.Score;
    for (const auto& s : report.Sections) err_count += static_cast<size_t>(s.Tally.Error);
    WriteReport(report, [&captured](std::string_view text) { captured.append(text); });
  } catch (const std::exception& e) {
    return zx::Error(std::string("failed to run Popeye scan: ") + e.what());
  } catch (...) {
    return zx::Error("failed to run Popeye scan: unknown fault");
  }
  // The caller moved its pointer in, so letting go here can free the snapshot before the report is
  // parsed and copied.
  reading.reset();
  // The lint runs without suspending and cannot be interrupted, so the deadline is checked
  // afterwards and a report finished too late is discarded.
  if (std::chrono::steady_clock::now() > end)
    return zx::Error(timed_out).WithCode(zx::ErrorCode::kDeadlineExceeded);
  Log(LevelInfo,
      {{"cluster", clusterName},
       {"score", std::to_string(score)},
       {"errCount", std::to_string(err_count)}},
      nullptr, "Popeye scan completed");
  Log(LevelInfo, {{"cluster", clusterName}, {"output_size", std::to_string(captured.size())}},
      nullptr, "Captured Popeye output");
  if (captured.empty()) return zx::Error("Popeye output is empty");
  // Skips whatever precedes the first brace: for text beginning `log {"popeye"`, brace is 4 and
  // parsing starts there.
  const auto brace = captured.find('{');
  if (brace == std::string::npos) return zx::Error("no JSON found in Popeye output");
  // A view into `captured`, which must stay unchanged until the report is decoded.
  const std::string_view json_text = std::string_view(captured).substr(brace);
  Log(LevelInfo, {{"cluster", clusterName}, {"json_size", std::to_string(json_text.size())}},
      nullptr, "Extracted JSON from output");
  auto decoded = DecodeReport(json_text, clusterName);
  if (!decoded) return decoded.error();
  // These reads would throw on a missing member or another type; they hold because DecodePopeye
  // always writes the score as int64 and the grade as a string.
  const json::object& popeye = decoded->at("popeye").as_object();
  Log(LevelInfo,
      {{"cluster", clusterName},
       {"score", std::to_string(popeye.at("score").as_int64())},
       {"grade", std::string(popeye.at("grade").as_string())}},
      nullptr, "Popeye scan report generated successfully");
  return decoded;
}

}  // namespace

zx::Task<zx::Result<json::object>> PopeyeScanner::GenerateClusterReport(std::string clusterName) {
  // Held until the coroutine ends, so scans of the same cluster run one after another while those
  // of different clusters can overlap. Time spent waiting here does not count against the
  // deadline, which is only set further down.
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

  // One point in time bounds both phases: what the reading uses up is no longer there for the
  // lint.
  const auto end = std::chrono::steady_clock::now() + options_.deadline;
  const std::string timed_out =
      "lint timed out after " + std::to_string(options_.deadline.count()) + "s";
  auto reading = co_await ReadCluster(rest, NewReading(end, options_.list_timeout));
  // ReadCluster returns null only when the deadline came first; failures of single lists are found
  // in the snapshot's errors instead.
  if (!reading) co_return zx::Error(timed_out).WithCode(zx::ErrorCode::kDeadlineExceeded);
  // A cluster none of whose graded kinds could be read was not looked at: no grade for it.
  bool graded = false;
  // A single graded kind is enough to go on. Kinds without a section do not count, even when they
  // were read.
  for (const auto& kind : LintedKinds())
    if (kind.section && reading->snapshot.lists.count(kind.resource) > 0) graded = true;
  if (!graded) {
    // Reports the first failure in the order of LintedKinds, which makes the message independent
    // of which list happened to fail first.
    for (const auto& kind : LintedKinds()) {
      auto failed = reading->snapshot.errors.find(kind.resource);
      if (failed != reading->snapshot.errors.end())
        co_return zx::Error(failed->second).WithReason(std::string(kClusterUnread));
    }
  }

  // Handing over the pointer lets LintReading free the lists early. It runs to its end without
  // suspending, with the cluster's lock still held.
  co_return LintReading(std::move(reading), clusterName, end, timed_out);
}

}  // namespace zephranox::extensions
