#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace app_lib::network_monitor {

inline constexpr std::string_view kLogTarget = "app_lib::network_monitor";
// The public HTTPS address probed by default; ZEPHRANOX_PROBE_URL replaces it.
inline constexpr std::string_view kDefaultProbeUrl = "https://1.1.1.1/";

std::string ProbeUrl();

struct NetworkStatus {
  bool online = true;
};
boost::json::value ToJson(const NetworkStatus& status);

// One GET of `url` (http or https) with a 3 s time-out; any HTTP response head counts as
// online, any failure as offline. `done` runs on `executor`.
void CheckConnectivity(boost::asio::any_io_executor executor, const std::string& url,
                       std::chrono::milliseconds timeout, std::function<void(bool)> done);

// The connectivity monitor: one status flag, an event on every change, and one polling
// task however often monitoring is started.
class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  using Emit = std::function<void(const NetworkStatus&)>;
  struct Options {
    std::string probe_url;
    std::chrono::milliseconds interval{3000};
    std::chrono::milliseconds timeout{3000};
  };
  NetworkMonitor(boost::asio::any_io_executor executor, Emit emit, Options options);
  ~NetworkMonitor();

  NetworkStatus get_status() const;
  void update_status(bool online);
  // Logs the start, runs the first check and starts the polling task. A second call does
  // nothing while the first one's task runs.
  void start_monitoring();
  // Ends the polling task (at exit and in tests).
  void Stop();

 private:
  void Tick();

  boost::asio::any_io_executor executor_;
  Emit emit_;
  Options options_;
  mutable std::mutex mu_;  // guards status_, started_, stopped_
  NetworkStatus status_;
  bool started_ = false;
  bool stopped_ = false;
  struct TimerHolder;
  std::shared_ptr<TimerHolder> timer_;
};

}  // namespace app_lib::network_monitor
