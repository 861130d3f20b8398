/*
 * Ties the connectivity monitor to the application: status changes go out as a JSON event, and the
 * two commands read the current status or start the polling.
 */
#include "network_commands.h"

namespace app_lib::network_commands {

std::shared_ptr<network_monitor::NetworkMonitor> MakeMonitor(const zx::app::AppHandle& app) {
  // The handle is captured by value because the monitor keeps this callback after MakeMonitor has
  // returned.
  auto emit = [app](const network_monitor::NetworkStatus& status) {
    app.Emit("network-status-changed", network_monitor::ToJson(status));
  };
  return std::make_shared<network_monitor::NetworkMonitor>(
      app.runtime().executor(), std::move(emit),
      network_monitor::NetworkMonitor::Options{network_monitor::ProbeUrl()});
}

Reply get_network_status(network_monitor::NetworkMonitor& monitor) {
  return network_monitor::ToJson(monitor.get_status());
}

Reply start_network_monitoring(network_monitor::NetworkMonitor& monitor) {
  // Answers at once; the first check runs on the runtime.
  monitor.start_monitoring();
  return boost::json::value(nullptr);
}

}  // namespace app_lib::network_commands
