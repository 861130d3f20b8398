#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include "pkg/clusters/clusters.h"
#include "pkg/kubeconfig/store.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"

// The cluster lint report: our linter (lint.h) run in process on one cluster, its JSON report
// captured in memory and decoded into the reply.
//
//   extensions::PopeyeScanner scanner(store, clusters);
//   auto report = co_await scanner.GenerateClusterReport("prod");
namespace zephranox::extensions {

struct ScannerStatus {
  bool Available = true;
  std::string Version;
  std::string Method;
  std::string Error;
};

struct PopeyeOptions {
  // The bound of one run, from the lists to the decoded report; past it the run fails with
  // "lint timed out after <n>s".
  std::chrono::seconds deadline{120};
  // The bound of each list (all its pages). A list past it is cancelled and counts as not read,
  // with "list timed out after <n>ms" among the report's errors; the run goes on without it.
  std::chrono::milliseconds list_timeout{30000};
};

// One lock per cluster, awaited without holding a thread. Waiters are served in order.
class ClusterLocks {
 public:
  class Held {
   public:
    Held(ClusterLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Held(Held&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_ != nullptr) owner_->Release(key_);
    }

   private:
    ClusterLocks* owner_;
    std::string key_;
  };

  // Waits until no other run of `key` holds the lock.
  zx::Task<Held> Acquire(std::string key);

 private:
  struct Waiter {
    std::shared_ptr<boost::asio::steady_timer> timer;
    boost::asio::any_io_executor executor;
  };
  struct Entry {
    bool busy = false;
    std::deque<Waiter> waiters;
  };
  void Release(const std::string& key);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// The reason() of a report's error when none of the cluster's kinds could be read.
inline constexpr std::string_view kClusterUnread = "ClusterUnread";

class PopeyeScanner {
 public:
  PopeyeScanner(std::shared_ptr<kubeconfig::ContextStore> kubeConfigStore,
                std::shared_ptr<clusters::Clusters> clusters, PopeyeOptions options = {});

  // {true, "v0.21.x", "library", ""}, whatever the clusters.
  ScannerStatus CheckAvailability() const;

  // The report of one cluster: {"popeye": {...}, "ClusterName", "ContextName"}. A list that
  // failed or timed out is named with its error under "errors", and its kind is not counted
  // as clean (see Lint). Runs of the same cluster wait for each other; runs of other clusters
  // go on. Errors:
  // "context '<name>' not found: <cause>", "failed to initialize Popeye: <cause>",
  // "lint timed out after <n>s", "failed to run Popeye scan: <fault>", "Popeye output is empty",
  // "no JSON found in Popeye output", "failed to parse Popeye JSON output: <cause>"; when no
  // kind could be read at all, the first kind's error, with the reason() kClusterUnread.
  zx::Task<zx::Result<boost::json::object>> GenerateClusterReport(std::string clusterName);

 private:
  std::shared_ptr<kubeconfig::ContextStore> kubeConfigStore_;
  std::shared_ptr<clusters::Clusters> clusters_;
  PopeyeOptions options_;
  ClusterLocks locks_;
};

// The reply record from the linter's JSON text: only the known members, missing or mistyped
// ones as empty values or zeros; "sections", "issues" and "errors" left out when empty. A
// document that is no object, or whose "popeye" member is no object (nor the members at its
// top level), fails.
zx::Result<boost::json::object> DecodeReport(std::string_view json_text,
                                             const std::string& clusterName);

}  // namespace zephranox::extensions
