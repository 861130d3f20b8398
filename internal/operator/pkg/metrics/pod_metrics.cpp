/*
 * Gathers CPU and memory usage for pods, joins it with the requests and limits in their specs, and
 * keeps the results in a timed cache with a short usage history. GetPodMetrics answers from a
 * fresh cache entry, otherwise refreshes the whole namespace in one batch, then the single pod,
 * and as a last resort returns the old entry marked with the refresh error. The single-pod path
 * asks the metrics server first and Prometheus second. Either way a reading goes through
 * EnrichWithResourceRequests when the pod spec is at hand and then through store, which publishes
 * an immutable shared record under mu_. Expired entries leave the cache only through CleanupCache,
 * which the thread begun by StartCacheCleanup runs periodically.
 */
#include "pkg/metrics/pod_metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/json_path.h"
#include "pkg/utils/kube_calls.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/json.h"
#include "zx/kube/api_error.h"
#include "zx/kube/api_path.h"
#include "zx/kube/quantity.h"

namespace zephranox::metrics {
namespace {

namespace json = boost::json;
using logger::LevelWarn;
using logger::Log;
using zx::kube::Quantity;
using zx::kube::QuantityFormat;

constexpr double kMiB = 1048576.0;
// Both resources are called "pods": this one, in the core group, carries the spec with requests
// and limits, while kPodMetrics carries measured usage.
const zx::kube::GroupVersionResource kPods{"", "v1", "pods"};
const zx::kube::GroupVersionResource kPodMetrics{"metrics.k8s.io", "v1beta1", "pods"};

// Usage is written even when zero; requests, limits and the percentage are left out when unset, so
// a reader can tell "no limit" from a number.
json::object CPUJson(const CPUMetrics& c) {
  json::object o;
  o["currentUsage"] = c.CurrentUsage;
  o["currentUsageCore"] = c.CurrentUsageCore;
  if (!c.RequestedCPU.empty()) o["requestedCPU"] = c.RequestedCPU;
  if (!c.LimitCPU.empty()) o["limitCPU"] = c.LimitCPU;
  if (c.UsagePercentage != 0) o["usagePercentage"] = c.UsagePercentage;
  return o;
}

// Follows the same rule as CPUJson: usage fields are written unconditionally, and the request,
// limit and percentage fields only when they hold something.
json::object MemoryJson(const MemoryMetrics& m) {
  json::object o;
  o["currentUsage"] = m.CurrentUsage;
  o["currentUsageBytes"] = m.CurrentUsageBytes;
  if (!m.RequestedMemory.empty()) o["requestedMemory"] = m.RequestedMemory;
  if (!m.LimitMemory.empty()) o["limitMemory"] = m.LimitMemory;
  if (m.UsagePercentage != 0) o["usagePercentage"] = m.UsagePercentage;
  o["currentUsageMiB"] = m.CurrentUsageMiB;
  if (m.RequestedMemoryMiB != 0) o["requestedMemoryMiB"] = m.RequestedMemoryMiB;
  if (m.LimitMemoryMiB != 0) o["limitMemoryMiB"] = m.LimitMemoryMiB;
  return o;
}

// A quantity of the resources map ("cpu", "memory"); zero when missing or unreadable.
Quantity QuantityAt(const json::value& container, std::string_view pointer) {
  const std::string text = utils::TextAt(container, pointer);
  if (text.empty()) return Quantity();
  auto q = Quantity::Parse(text);
  return q ? *q : Quantity();
}

std::string MilliText(std::int64_t milli) {
  return Quantity::FromMilli(milli, QuantityFormat::kDecimalSI).String();
}

std::string BytesText(std::int64_t bytes) {
  return Quantity::FromInt(bytes, QuantityFormat::kBinarySI).String();
}

// A label value inside a PromQL double-quoted string.
std::string PromQuote(const std::string& value) {
  std::string out;
  for (char c : value) {
    // A quote or backslash gets a backslash in front, so the value can't end the quoted string
    // early: a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Takes cores and writes the text form in millicores, so 0.25 gives "250m". Used for Prometheus
// readings, which arrive as plain numbers rather than as quantities.
void SetCPU(CPUMetrics& c, double cores) {
  c.CurrentUsage = FormatFloat(cores * 1000) + "m";
  c.CurrentUsageCore = cores;
}

// Takes MiB, the unit the Prometheus memory queries divide down to. 1.5 gives "1.5Mi" and 1572864
// bytes; the cast drops any fraction of a byte.
void SetMemory(MemoryMetrics& m, double mib) {
  m.CurrentUsage = FormatFloat(mib) + "Mi";
  m.CurrentUsageBytes = static_cast<std::int64_t>(mib * 1024 * 1024);
  m.CurrentUsageMiB = mib;
}

// "http://<service>.<namespace>.svc.cluster.local:<port>" as its three parts.
struct ServiceAddress {
  std::string name, ns, port;
};
std::optional<ServiceAddress> ParseServiceEndpoint(std::string endpoint) {
  if (endpoint.rfind("http://", 0) == 0) endpoint = endpoint.substr(7);
  const std::string suffix = ".svc.cluster.local";
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = endpoint.substr(0, colon);
  std::string port = endpoint.substr(colon + 1);
  // The size test demands at least one character before the suffix. The digits test also turns
  // away an endpoint with a path after the port, since that path would end up in the port text.
  if (host.size() <= suffix.size() || !host.ends_with(suffix) || port.empty() ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  host.resize(host.size() - suffix.size());
  const size_t dot = host.find('.');
  // Both sides of the first dot must be non-empty, or the service name or the namespace would be
  // blank in the proxy path that queryPrometheus builds.
  if (dot == std::string::npos || dot == 0 || dot + 1 == host.size()) return std::nullopt;
  return ServiceAddress{host.substr(0, dot), host.substr(dot + 1), port};
}

}  // namespace

// Prints the shortest digits that read back as the same double, in plain notation for exponents
// from -4 to 20 and in scientific notation outside that range. So 0.00025 stays "0.00025", while
// 0.00001 becomes "1e-05".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is settled here, with its sign kept, so the digit handling below only meets finite
  // non-zero values.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision argument to_chars yields the shortest round-trip digits, and the
  // scientific form makes the exponent easy to split off: 1234.5 gives "1.2345e+03".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  const int exponent = std::stoi(s.substr(e + 1));
  if (exponent < -4 || exponent >= 21) {
    std::string mantissa = s.substr(0, e);
    char exp[16];
    // The exponent is rebuilt with an explicit sign and at least two digits, for example "e+21" or
    // "e-05".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return mantissa + exp;
  }
  // The shortest digits, placed around the decimal point.
  std::string digits;
  // Only digits are kept, which drops the sign and the point; the sign is put back separately
  // below.
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  const std::string sign = v < 0 ? "-" : "";
  // For 1234.5 the exponent is 3, so point is 4 and "12345" splits into "1234" and "5".
  const int point = exponent + 1;  // digits before the decimal point
  // Values below one need zeros after the point: 0.00025 has exponent -4, so point is -3 and three
  // zeros go before "25".
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  // Whole numbers with fewer digits than places are padded on the right: 100 has the single digit
  // "1" and point 3, so two zeros follow.
  if (static_cast<size_t>(point) >= digits.size())
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

// Fields are stored in the order the serialized text shows them, because the callers serialize
// with kAsStored. Reordering the assignments therefore changes the output.
json::object PodMetrics::ToJson() const {
  json::object o;
  o["podName"] = PodName;
  o["namespace"] = Namespace;
  o["source"] = Source;
  o["timestamp"] = utils::Rfc3339Nano(Timestamp);
  o["lastUpdated"] = utils::Rfc3339Nano(LastUpdated);
  if (!RefreshError.empty()) o["refreshError"] = RefreshError;
  o["cpu"] = CPUJson(CPU);
  o["memory"] = MemoryJson(Memory);
  json::array containers;
  for (const auto& c : Containers) {
    json::object co;
    co["name"] = c.Name;
    co["cpu"] = CPUJson(c.CPU);
    co["memory"] = MemoryJson(c.Memory);
    containers.push_back(std::move(co));
  }
  o["containers"] = std::move(containers);
  // Unlike "containers", which is present even as an empty array, "history" is left out when there
  // are no points.
  if (!History.empty()) {
    json::array history;
    for (const auto& h : History) {
      json::object ho;
      ho["timestamp"] = utils::Rfc3339Nano(h.Timestamp);
      ho["cpu"] = h.CPU;
      ho["memory"] = h.Memory;
      history.push_back(std::move(ho));
    }
    o["history"] = std::move(history);
  }
  return o;
}

// Returns the text that store prepared, or builds it when Json is empty. Code that changes a
// copied record must clear Json first, as GetPodMetrics does, or the old text is returned.
std::string PodMetrics::JsonText() const {
  return Json.empty() ? zx::SerializeJson(ToJson(), zx::JsonOrder::kAsStored) : Json;
}

// Reads one number from a Prometheus query response. A body such as
// {"status":"success","data":{"result":[{"value":[1,"0.25"]}]}} gives 0.25. An empty result is an
// error, not zero, so a pod without series isn't reported as idle.
zx::Result<double> ParseQueryAnswer(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return zx::Error("failed to parse response: " + ec.message());
  if (!v.is_object()) return zx::Error("failed to parse response: not a JSON object");
  const auto* result = utils::ArrayAt(v, "/data/result");
  if (utils::TextAt(v, "/status") != "success" || !result || result->empty())
    return zx::Error("no data returned for query");
  // Only the first series is read, so a query that should cover several series has to aggregate
  // them itself, as the pod totals do with sum().
  const auto* value = utils::ArrayAt((*result)[0], "/value");
  if (!value || value->size() < 2) return zx::Error("invalid metric value format");
  // The pair holds a timestamp and then the sample as a string; a bare JSON number in second place
  // is refused.
  if (!(*value)[1].is_string()) return zx::Error("invalid metric value type");
  const std::string text((*value)[1].get_string());
  double out = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), " %lf%n", &out, &used) != 1)
    return zx::Error("failed to parse metric value: expected a number, got \"" + text + "\"");
  // sscanf accepts "NaN" and "Inf" as numbers, so they have to be refused here before they reach
  // the usage arithmetic.
  if (!std::isfinite(out)) return zx::Error("invalid metric value");
  return out;
}

// Turns one metrics API object into a record with usage only; requests, limits and percentages
// come later from EnrichWithResourceRequests. Missing or unreadable quantities count as zero, and
// an object without containers gives zero totals.
zx::Result<PodMetrics> FromPodMetricsObject(const json::object& object) {
  json::value v(object);
  PodMetrics m;
  m.PodName = utils::TextAt(v, "/metadata/name");
  m.Namespace = utils::TextAt(v, "/metadata/namespace");
  if (auto t = utils::ParseRfc3339Time(utils::TextAt(v, "/timestamp"))) m.Timestamp = *t;
  m.LastUpdated = std::chrono::system_clock::now();
  // Pod totals are summed as integers, in millicores and bytes, and converted once after the loop,
  // so no floating-point error builds up: 250 and 500 millicores give 750, then 0.75 cores.
  std::int64_t total_milli = 0, total_bytes = 0;
  if (const auto* containers = utils::ArrayAt(v, "/containers")) {
    for (const auto& c : *containers) {
      ContainerMetrics cm;
      cm.Name = utils::TextAt(c, "/name");
      const Quantity cpu = QuantityAt(c, "/usage/cpu");
      const Quantity mem = QuantityAt(c, "/usage/memory");
      const std::int64_t milli = cpu.MilliValue();
      const std::int64_t bytes = mem.Value();
      // The container keeps its quantity in the quantity's own text form, while the pod total is
      // formatted anew from the sum.
      cm.CPU.CurrentUsage = cpu.String();
      cm.CPU.CurrentUsageCore = static_cast<double>(milli) / 1000;
      cm.Memory.CurrentUsage = mem.String();
      cm.Memory.CurrentUsageBytes = bytes;
      cm.Memory.CurrentUsageMiB = static_cast<double>(bytes) / kMiB;
      total_milli += milli;
      total_bytes += bytes;
      m.Containers.push_back(std::move(cm));
    }
  }
  m.CPU.CurrentUsage = MilliText(total_milli);
  m.CPU.CurrentUsageCore = static_cast<double>(total_milli) / 1000;
  m.Memory.CurrentUsage = BytesText(total_bytes);
  m.Memory.CurrentUsageBytes = total_bytes;
  m.Memory.CurrentUsageMiB = static_cast<double>(total_bytes) / kMiB;
  return m;
}

// Adds requests, limits and usage percentages from the pod spec to a reading, matching containers
// by name. Percentages are relative to the request, not the limit, so they can exceed 100.
void EnrichWithResourceRequests(PodMetrics& metrics, const json::object& pod) {
  json::value v(pod);
  std::int64_t cpu_req = 0, cpu_lim = 0, mem_req = 0, mem_lim = 0;
  bool cpu_unlimited = false, mem_unlimited = false;
  const auto* containers = utils::ArrayAt(v, "/spec/containers");
  for (const auto& c : containers ? *containers : json::array()) {
    const Quantity cr = QuantityAt(c, "/resources/requests/cpu");
    const Quantity mr = QuantityAt(c, "/resources/requests/memory");
    const Quantity cl = QuantityAt(c, "/resources/limits/cpu");
    const Quantity ml = QuantityAt(c, "/resources/limits/memory");
    cpu_req += cr.MilliValue();
    cpu_lim += cl.MilliValue();
    mem_req += mr.Value();
    mem_lim += ml.Value();
    // One container without a limit leaves the whole pod unbounded. With limits of 500m and none,
    // the sum is 500 but the pod's limit stays blank, since 500m would be a false ceiling.
    cpu_unlimited = cpu_unlimited || cl.MilliValue() <= 0;
    mem_unlimited = mem_unlimited || ml.Value() <= 0;
    const std::string name = utils::TextAt(c, "/name");
    ContainerMetrics* entry = nullptr;
    for (auto& existing : metrics.Containers) {
      if (existing.Name == name) {
        entry = &existing;
        break;
      }
    }
    const bool found = entry != nullptr;
    if (!found) {
      // A container in the spec without a reading is still listed, with its requests and limits
      // but zero usage and no percentage. The pointer is taken after push_back because growing the
      // vector can move its elements.
      metrics.Containers.push_back(ContainerMetrics{.Name = name});
      entry = &metrics.Containers.back();
    }
    entry->CPU.RequestedCPU = cr.String();
    entry->CPU.LimitCPU = cl.String();
    entry->Memory.RequestedMemory = mr.String();
    entry->Memory.LimitMemory = ml.String();
    entry->Memory.RequestedMemoryMiB = static_cast<double>(mr.Value()) / kMiB;
    entry->Memory.LimitMemoryMiB = static_cast<double>(ml.Value()) / kMiB;
    if (found) {
      // Both sides must be positive, which also avoids dividing by a missing request. Usage of
      // 0.25 cores against a 500m request gives 250 / 500 * 100 = 50.
      if (entry->CPU.CurrentUsageCore > 0 && cr.MilliValue() > 0)
        entry->CPU.UsagePercentage =
            entry->CPU.CurrentUsageCore * 1000 / static_cast<double>(cr.MilliValue()) * 100;
      if (entry->Memory.CurrentUsageBytes > 0 && mr.Value() > 0)
        entry->Memory.UsagePercentage = static_cast<double>(entry->Memory.CurrentUsageBytes) /
                                        static_cast<double>(mr.Value()) * 100;
    }
  }
  // The pod request sums the containers that state one. Those without a request add nothing to it,
  // yet their usage still counts in the pod percentage.
  if (cpu_req > 0) {
    metrics.CPU.RequestedCPU = MilliText(cpu_req);
    if (metrics.CPU.CurrentUsageCore > 0)
      metrics.CPU.UsagePercentage =
          metrics.CPU.CurrentUsageCore * 1000 / static_cast<double>(cpu_req) * 100;
  }
  if (cpu_lim > 0 && !cpu_unlimited) metrics.CPU.LimitCPU = MilliText(cpu_lim);
  if (mem_req > 0) {
    metrics.Memory.RequestedMemory = BytesText(mem_req);
    metrics.Memory.RequestedMemoryMiB = static_cast<double>(mem_req) / kMiB;
    if (metrics.Memory.CurrentUsageBytes > 0)
      metrics.Memory.UsagePercentage = static_cast<double>(metrics.Memory.CurrentUsageBytes) /
                                       static_cast<double>(mem_req) * 100;
  }
  if (mem_lim > 0 && !mem_unlimited) {
    metrics.Memory.LimitMemory = BytesText(mem_lim);
    metrics.Memory.LimitMemoryMiB = static_cast<double>(mem_lim) / kMiB;
  }
}

// An empty clock falls back to the steady clock, so cache ages don't jump when the wall clock is
// set. The options are corrected in the local copy before being stored, so the other methods can
// rely on them.
MetricsController::MetricsController(std::shared_ptr<const zx::kube::RestClient> client,
                                     std::shared_ptr<prometheus::Controller> prometheus,
                                     MetricsOptions options, Clock clock)
    : client_(std::move(client)),
      prometheus_(std::move(prometheus)),
      options_([&] {
        // The sweep period must stay above zero; history keeps at least one point.
        if (options.MetricsValidDuration <= 0) options.MetricsValidDuration = 90;
        // store casts this limit to size_t, where a negative value would become a huge cap and
        // history would never be trimmed.
        if (options.MaxHistoryPoints < 1) options.MaxHistoryPoints = 1;
        return options;
      }()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// The flag is set under sweep_mu_ so the sweeper can't miss the wake-up between testing it and
// going to sleep. Joining comes last because the thread uses this object's members.
MetricsController::~MetricsController() {
  {
    std::lock_guard lk(sweep_mu_);
    stopping_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

// The cache sweep isn't started here; that takes a separate call to StartCacheCleanup.
std::shared_ptr<MetricsController> NewMetricsController(
    std::shared_ptr<const zx::kube::RestClient> client,
    std::shared_ptr<prometheus::Controller> prometheus, MetricsOptions options) {
  return std::make_shared<MetricsController>(std::move(client), std::move(prometheus), options);
}

// Counts entries past their valid period too, until a sweep removes them.
std::size_t MetricsController::CacheSize() const {
  std::shared_lock lk(mu_);
  return metrics_.size();
}

// Entries are kept for twice the valid period so GetPodMetrics still has an old record to fall
// back on when a refresh fails. With 90 seconds, an entry goes once it is more than 180 seconds
// old, and its history goes with it. Callers already holding the record keep it through their
// shared_ptr.
void MetricsController::CleanupCache() {
  const auto cutoff = Now() - std::chrono::seconds(2 * options_.MetricsValidDuration);
  std::unique_lock lk(mu_);
  for (auto it = metrics_.begin(); it != metrics_.end();) {
    if (it->second->Refreshed < cutoff)
      it = metrics_.erase(it);
    else
      ++it;
  }
}

// Starts the sweep thread at most once; further calls, and calls after stopping has begun, do
// nothing.
void MetricsController::StartCacheCleanup() {
  std::lock_guard lk(sweep_mu_);
  if (sweeper_.joinable() || stopping_) return;
  sweeper_ = std::thread([this] {
    const auto period = std::chrono::seconds(3 * options_.MetricsValidDuration);
    std::unique_lock lk(sweep_mu_);
    // wait_for returns true only once stopping_ is set, so a timeout runs a sweep and a stop
    // request ends the loop without waiting out the period.
    while (!sweep_cv_.wait_for(lk, period, [this] { return stopping_; })) {
      // The lock is dropped for the sweep, so sweep_mu_ and mu_ are never held together here and
      // the destructor can set its flag meanwhile.
      lk.unlock();
      CleanupCache();
      lk.lock();
    }
  });
}

// Walks the cause chain for a not-found error that names this pod, and returns null if there is
// none. The result points into the given error, so it is valid only while that error lives.
const zx::Error* PodMetricsNotFound(const zx::Error& error, std::string_view pod) {
  // The server names the object it lacks ("name", or "namespace/name" as the metrics server
  // has it); a server without the metrics API names none.
  const std::string alone = "\"" + std::string(pod) + "\"";
  // The closing quote, and the quote or slash in front, make the name match whole: a search for
  // web doesn't accept "web-1" or "my-web".
  const std::string after_namespace = "/" + std::string(pod) + "\"";
  for (const zx::Error* e = &error; e; e = e->cause()) {
    if (!zx::kube::IsNotFound(*e)) continue;
    const std::string& text = e->message();
    if (text.find(alone) != std::string::npos || text.find(after_namespace) != std::string::npos)
      return e;
  }
  return nullptr;
}

// A null record counts as not fresh, so lookups can be passed in directly. The comparison is
// strict: a record exactly as old as the valid period is already stale.
bool MetricsController::fresh(const std::shared_ptr<const PodMetrics>& m) const {
  return m && Now() - m->Refreshed < std::chrono::seconds(options_.MetricsValidDuration);
}

zx::Task<zx::Result<std::shared_ptr<const PodMetrics>>> MetricsController::GetPodMetrics(
    std::string ns, std::string pod) {
  const std::string key = ns + "/" + pod;
  // The shared lock ends with the lambda, so it is never held across a co_await, and the returned
  // shared_ptr keeps the record alive after that.
  auto lookup = [&] {
    std::shared_lock lk(mu_);
    auto it = metrics_.find(key);
    return it == metrics_.end() ? nullptr : it->second;
  };
  std::shared_ptr<const PodMetrics> cached = lookup();
  if (fresh(cached)) co_return cached;
  // The namespace at once; a pod it does not cover (or a failed list) goes the pod's own way.
  if (auto batch = co_await refreshNamespace(ns); batch) {
    if (auto now = lookup(); fresh(now)) co_return now;
  }
  auto fresh = co_await refreshPodMetrics(ns, pod);
  if (fresh) co_return *fresh;
  // With no earlier record there is nothing to fall back on, so the refresh error itself is
  // returned.
  if (!cached) co_return fresh.error();
  // The cached record is shared and const, so the error goes on a copy. That copy isn't stored,
  // which leaves the cache entry stale and makes the next call try again. Clearing Json lets the
  // error show up in JsonText.
  auto stale = std::make_shared<PodMetrics>(*cached);
  stale->RefreshError = utils::ErrorText(fresh.error());
  stale->Json.clear();
  co_return std::shared_ptr<const PodMetrics>(std::move(stale));
}

// Refreshes one pod and stores the result. Prometheus is asked only after the metrics server
// fails; when both fail, the error names both causes unless the metrics server reported this pod
// as not found.
zx::Task<zx::Result<std::shared_ptr<const PodMetrics>>> MetricsController::refreshPodMetrics(
    std::string ns, std::string pod) {
  auto reading = co_await getMetricsFromMetricsServer(ns, pod);
  std::string source = "metrics-server";
  if (!reading) {
    Log(LevelWarn, {}, reading.error(), "fetching metrics from metrics server");
    if (!prometheus_)
      co_return zx::Error("failed to get metrics and no fallback available", reading.error());
    auto fallback = co_await getMetricsFromPrometheus(ns, pod);
    if (!fallback) {
      Log(LevelWarn, {}, fallback.error(), "fetching metrics from prometheus");
      // The metrics server knows no such pod: that is the answer, whatever the fallback says.
      if (PodMetricsNotFound(reading.error(), pod)) co_return reading.error();
      co_return zx::Error("failed to get metrics: " + utils::ErrorText(reading.error()) +
                          " (metrics server), " + utils::ErrorText(fallback.error()) +
                          " (prometheus)");
    }
    reading = std::move(fallback);
    source = "prometheus";
  }
  PodMetrics record = std::move(*reading);
  // A failed spec lookup is only logged: the usage is still worth storing, just without requests,
  // limits and percentages.
  auto object = co_await utils::GetObject(*client_, kPods, ns, pod);
  if (!object)
    Log(LevelWarn, {}, object.error(), "getting pod details");
  else
    EnrichWithResourceRequests(record, *object);
  co_return store(std::move(record), source);
}

// Completes a reading and publishes it in the cache. After that the record is read-only, since
// other callers may already hold it.
std::shared_ptr<const PodMetrics> MetricsController::store(PodMetrics reading,
                                                           const std::string& source) {
  auto record = std::make_shared<PodMetrics>(std::move(reading));
  record->LastUpdated = std::chrono::system_clock::now();
  // LastUpdated is wall-clock time for display, while Refreshed uses the Now() clock that fresh
  // and CleanupCache measure against; the two aren't interchangeable.
  record->Refreshed = Now();
  record->Source = source;
  const HistoricalMetrics point{record->LastUpdated, record->CPU.CurrentUsageCore,
                                record->Memory.CurrentUsageMiB};
  const std::string key = record->Namespace + "/" + record->PodName;
  // One exclusive lock covers reading the old history and replacing the entry, so two stores for
  // the same pod can't each start from the same history and lose a point.
  std::unique_lock lk(mu_);
  if (auto it = metrics_.find(key); it != metrics_.end()) record->History = it->second->History;
  record->History.push_back(point);
  const auto max = static_cast<std::size_t>(options_.MaxHistoryPoints);
  // The oldest points are dropped from the front: with a maximum of 3 and 4 points, the first one
  // goes.
  if (record->History.size() > max)
    record->History.erase(record->History.begin(),
                          record->History.end() - static_cast<std::ptrdiff_t>(max));
  // Serialized after the history is final and before publication, so JsonText can hand out the
  // text without building it again.
  record->Json = zx::SerializeJson(record->ToJson(), zx::JsonOrder::kAsStored);
  metrics_[key] = record;
  return record;
}

// Refreshes a namespace with two list calls and shares the work: the first caller for a namespace
// becomes the leader, and callers arriving meanwhile wait for its result.
zx::Task<zx::Status> MetricsController::refreshNamespace(std::string ns) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lk(flights_mu_);
    // operator[] creates an empty slot for a new namespace, and finding it empty under the lock is
    // what makes exactly one caller the leader.
    auto& slot = flights_[ns];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    // Followers poll with a timer rather than blocking, so the executor's thread stays free to run
    // other coroutines, which may include the leader.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!flight->done.load()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return flight->result;
  }
  zx::Status result = zx::Ok();
  auto readings = co_await utils::ListObjects(*client_, kPodMetrics, ns);
  if (!readings) {
    result = zx::Error("failed to list pod metrics", readings.error());
  } else {
    auto pods = co_await utils::ListObjects(*client_, kPods, ns);
    // The pointers lead into pods, which has to stay alive and unchanged until the loop below
    // ends. If the pod list failed, the map is empty and readings are stored without requests and
    // limits.
    std::map<std::string, const json::object*> specs;
    if (pods) {
      if (auto items = pods->find("items"); items != pods->end() && items->value().is_array())
        for (const auto& p : items->value().get_array())
          if (p.is_object()) specs[utils::TextAt(p, "/metadata/name")] = &p.get_object();
    }
    if (auto items = readings->find("items");
        items != readings->end() && items->value().is_array()) {
      for (const auto& item : items->value().get_array()) {
        if (!item.is_object()) continue;
        auto m = FromPodMetricsObject(item.get_object());
        if (!m) continue;
        {
          // A record that is still fresh is left alone, so a batch started for one pod doesn't add
          // extra history points to the others. The block ends the shared lock before store takes
          // mu_ exclusively; holding both would deadlock.
          std::shared_lock lk(mu_);
          auto it = metrics_.find(m->Namespace + "/" + m->PodName);
          if (it != metrics_.end() && fresh(it->second)) continue;
        }
        if (auto spec = specs.find(m->PodName); spec != specs.end())
          EnrichWithResourceRequests(*m, *spec->second);
        store(std::move(*m), "metrics-server");
      }
    }
  }
  {
    std::lock_guard lk(flights_mu_);
    // Removed before done is set, so a caller arriving from here on starts a new flight. Followers
    // hold their own shared_ptr, so the flight outlives its map entry.
    flights_.erase(ns);
  }
  // The result must be written before done, because followers read it as soon as they see the
  // flag.
  flight->result = result;
  flight->done = true;
  co_return result;
}

// ns and pod are references used by a coroutine, so the caller's strings must live until it
// finishes, as they do when refreshPodMetrics awaits it directly.
zx::Task<zx::Result<PodMetrics>> MetricsController::getMetricsFromMetricsServer(
    const std::string& ns, const std::string& pod) {
  auto object = co_await utils::GetObject(*client_, kPodMetrics, ns, pod);
  if (!object) co_return zx::Error("failed to get pod metrics", object.error());
  co_return FromPodMetricsObject(*object);
}

zx::Task<zx::Result<double>> MetricsController::queryPrometheus(const std::string& endpoint,
                                                                const std::string& query) {
  // Through the API server's service proxy, on the cluster's own connection: the service's
  // cluster address does not resolve on this machine.
  auto address = ParseServiceEndpoint(endpoint);
  if (!address) co_return zx::Error("failed to create request: not a service address: " + endpoint);
  // For service prom in namespace monitoring on port 9090 this gives
  // /api/v1/namespaces/monitoring/services/prom:9090/proxy/api/v1/query.
  auto path = zx::kube::ApiPath::For("", "v1")
                  .Namespace(address->ns)
                  .Resource("services")
                  .Name(address->name + ":" + address->port)
                  .Subresource("proxy")
                  .Segment("api")
                  .Segment("v1")
                  .Segment("query")
                  .Build();
  if (!path) co_return zx::Error("failed to create request", path.error());
  auto answer =
      co_await utils::RawGet(*client_, *path, "query=" + zx::kube::EscapeQueryValue(query));
  if (!answer) co_return zx::Error("failed to send request", answer.error());
  co_return ParseQueryAnswer(answer->body);
}

// Builds a reading from queries against the first available Prometheus endpoint. Both pod totals
// are required, while container details are optional. Requests and limits are left for
// refreshPodMetrics to add.
zx::Task<zx::Result<PodMetrics>> MetricsController::getMetricsFromPrometheus(
    const std::string& ns, const std::string& pod) {
  if (!prometheus_) co_return zx::Error("prometheus client not initialized");
  auto sources = co_await prometheus_->DetectMetricsSources();
  std::string endpoint;
  for (const auto& s : sources) {
    if (s.Type == "Prometheus" && s.Status == "available") {
      endpoint = s.Endpoint;
      break;
    }
  }
  if (endpoint.empty()) co_return zx::Error("no available Prometheus endpoint found");
  PodMetrics m;
  m.PodName = pod;
  m.Namespace = ns;
  m.Timestamp = m.LastUpdated = std::chrono::system_clock::now();
  const std::string sel = "namespace=\"" + PromQuote(ns) + "\", pod=\"" + PromQuote(pod) + "\"";
  // Series with an empty container label are totals over the pod, and "POD" is the sandbox
  // container; including them would count usage twice or add overhead that no listed container
  // explains.
  auto cpu =
      co_await queryPrometheus(endpoint, "sum(rate(container_cpu_usage_seconds_total{" + sel +
                                             ", container!=\"POD\", container!=\"\"}[5m]))");
  if (!cpu) co_return zx::Error("failed to query pod CPU usage", cpu.error());
  auto mem =
      co_await queryPrometheus(endpoint, "sum(container_memory_working_set_bytes{" + sel +
                                             ", container!=\"POD\", container!=\"\"})/1024/1024");
  if (!mem) co_return zx::Error("failed to query pod memory usage", mem.error());
  // The spec is fetched here only for the container names; if that fails, the reading has totals
  // and no containers.
  auto object = co_await utils::GetObject(*client_, kPods, ns, pod);
  if (object) {
    const json::value spec(*object);
    const auto* containers = utils::ArrayAt(spec, "/spec/containers");
    for (const auto& c : containers ? *containers : json::array()) {
      const std::string name = utils::TextAt(c, "/name");
      const std::string csel = sel + ", container=\"" + PromQuote(name) + "\"";
      auto ccpu = co_await queryPrometheus(
          endpoint, "rate(container_cpu_usage_seconds_total{" + csel + "}[5m])");
      // A container lacking either value is skipped rather than shown half filled.
      // EnrichWithResourceRequests may list it later with zero usage.
      if (!ccpu) continue;
      auto cmem = co_await queryPrometheus(
          endpoint, "container_memory_working_set_bytes{" + csel + "}/1024/1024");
      if (!cmem) continue;
      ContainerMetrics cm;
      cm.Name = name;
      SetCPU(cm.CPU, *ccpu);
      SetMemory(cm.Memory, *cmem);
      m.Containers.push_back(std::move(cm));
    }
  }
  // The pod totals come from their own sum queries, so they stay complete even when some
  // containers were skipped above.
  SetCPU(m.CPU, *cpu);
  SetMemory(m.Memory, *mem);
  co_return m;
}

}  // namespace zephranox::metrics
