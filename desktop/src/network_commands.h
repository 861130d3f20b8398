#pragma once

#include <memory>

#include "network_monitor.h"
#include "shell_commands.h"
#include "zx/app/handle.h"

namespace app_lib::network_commands {

// The managed monitor: made by the setup hook, probing the configured address, emitting
// "network-status-changed" to the application's own pages.
std::shared_ptr<network_monitor::NetworkMonitor> MakeMonitor(const zx::app::AppHandle& app);

Reply get_network_status(network_monitor::NetworkMonitor& monitor);
Reply start_network_monitoring(network_monitor::NetworkMonitor& monitor);

}  // namespace app_lib::network_commands
