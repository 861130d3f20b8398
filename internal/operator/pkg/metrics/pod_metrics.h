#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/prometheus/prometheus.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// The CPU and memory use of one pod with its requests, limits and a short history: read from
// the resource-metrics API, else from Prometheus through the API server's service proxy, and
// cached per pod for MetricsValidDuration seconds.
//
//   auto c = metrics::NewMetricsController(rest, prometheus_controller, {});
//   c->StartCacheCleanup();
//   auto m = co_await c->GetPodMetrics("default", "web-1");
namespace zephranox::metrics {

struct MetricsOptions {
  std::int64_t MaxHistoryPoints = 120;
  std::int64_t UpdateInterval = 60;        // kept, read by nothing
  std::int64_t MetricsValidDuration = 90;  // seconds; the sweep runs every 3x, evicts at 2x
};

struct CPUMetrics {
  std::string CurrentUsage;
  double CurrentUsageCore = 0;
  std::string RequestedCPU;
  std::string LimitCPU;
  double UsagePercentage = 0;
};

struct MemoryMetrics {
  std::string CurrentUsage;
  std::int64_t CurrentUsageBytes = 0;
  std::string RequestedMemory;
  std::string LimitMemory;
  double UsagePercentage = 0;
  double CurrentUsageMiB = 0;
  double RequestedMemoryMiB = 0;
  double LimitMemoryMiB = 0;
};

struct ContainerMetrics {
  std::string Name;
  CPUMetrics CPU;
  MemoryMetrics Memory;
};

struct HistoricalMetrics {
  std::chrono::system_clock::time_point Timestamp;
  double CPU = 0;     // cores
  double Memory = 0;  // MiB
};

struct PodMetrics {
  std::string PodName;
  std::string Namespace;
  std::string Source;  // "metrics-server" or "prometheus"
  std::chrono::system_clock::time_point Timestamp;
  std::chrono::system_clock::time_point LastUpdated;
  // LastUpdated on the monotonic clock (the cache's age), not part of the JSON form.
  std::chrono::steady_clock::time_point Refreshed;
  std::string RefreshError;
  CPUMetrics CPU;
  MemoryMetrics Memory;
  std::vector<ContainerMetrics> Containers;
  std::vector<HistoricalMetrics> History;
  // ToJson() as reply text, made once when the controller stores the record, so that a cached
  // answer is not built again for every request; empty on any other record.
  std::string Json;

  boost::json::object ToJson() const;
  // Json when the record has it, else ToJson() written out (members in the order above).
  std::string JsonText() const;
};

// "%v" of a float: the shortest text that reads back as the same number, in exponent form
// below 1e-4 and from 1e21 on ("1e-05", "12.5", "128").
std::string FormatFloat(double v);

// A Prometheus instant query's answer body: the first sample's value, or the error texts
// "no data returned for query", "invalid metric value format", "invalid metric value type",
// "failed to parse metric value: ...", "invalid metric value" (NaN or infinite) and
// "failed to parse response: ...".
zx::Result<double> ParseQueryAnswer(std::string_view body);

// Requests, limits and percentages of a reading from the pod object. The pod has a CPU (or
// memory) limit only when every container has one: a container without one may use what the
// node has, and so may the pod.
void EnrichWithResourceRequests(PodMetrics& metrics, const boost::json::object& pod);

// The API server's "not found" of the pod's metrics in an error's chain (no such pod, or no
// reading of it yet), or null; a cluster without the metrics API is not this.
const zx::Error* PodMetricsNotFound(const zx::Error& error, std::string_view pod);

// The reading of a resource-metrics PodMetrics object.
zx::Result<PodMetrics> FromPodMetricsObject(const boost::json::object& object);

class MetricsController {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `prometheus` may be null (no fallback).
  MetricsController(std::shared_ptr<const zx::kube::RestClient> client,
                    std::shared_ptr<prometheus::Controller> prometheus, MetricsOptions options,
                    Clock clock = {});
  ~MetricsController();
  MetricsController(const MetricsController&) = delete;
  MetricsController& operator=(const MetricsController&) = delete;

  // A record younger than MetricsValidDuration is answered without a cluster call; else a
  // refresh, and when it fails a copy of the cached record with "refreshError".
  zx::Task<zx::Result<std::shared_ptr<const PodMetrics>>> GetPodMetrics(std::string ns,
                                                                        std::string pod);

  // One eviction sweep: records older than 2 x MetricsValidDuration go.
  void CleanupCache();
  // Starts the sweeping thread (every 3 x MetricsValidDuration); it ends with the controller.
  void StartCacheCleanup();
  std::size_t CacheSize() const;

 private:
  zx::Task<zx::Result<std::shared_ptr<const PodMetrics>>> refreshPodMetrics(std::string ns,
                                                                            std::string pod);
  // One metrics list and one pod list of the namespace refresh every pod of it that has no
  // fresh record; requests for the same namespace meanwhile wait for that one refresh.
  zx::Task<zx::Status> refreshNamespace(std::string ns);
  // Stores a completed reading under the cache's lock, carrying the history over.
  std::shared_ptr<const PodMetrics> store(PodMetrics reading, const std::string& source);
  bool fresh(const std::shared_ptr<const PodMetrics>& m) const;
  zx::Task<zx::Result<PodMetrics>> getMetricsFromMetricsServer(const std::string& ns,
                                                               const std::string& pod);
  zx::Task<zx::Result<PodMetrics>> getMetricsFromPrometheus(const std::string& ns,
                                                            const std::string& pod);
  zx::Task<zx::Result<double>> queryPrometheus(const std::string& endpoint,
                                               const std::string& query);
  std::chrono::steady_clock::time_point Now() const { return clock_(); }

  std::shared_ptr<const zx::kube::RestClient> client_;
  std::shared_ptr<prometheus::Controller> prometheus_;
  const MetricsOptions options_;
  const Clock clock_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const PodMetrics>> metrics_;  // guarded by mu_

  struct Flight {
    std::atomic<bool> done{false};
    zx::Status result;  // written before done
  };
  std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by flights_mu_

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stopping_ = false;  // guarded by sweep_mu_
  std::thread sweeper_;
};

std::shared_ptr<MetricsController> NewMetricsController(
    std::shared_ptr<const zx::kube::RestClient> client,
    std::shared_ptr<prometheus::Controller> prometheus, MetricsOptions options = {});

}  // namespace zephranox::metrics
