#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "terminal/terminal_manager.h"
#include "zx/base/result.h"

namespace app_lib {

// A command's answer: its JSON result, or the error text the page's promise rejects with.
using Reply = zx::Result<boost::json::value>;

struct PaneRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The desktop shell's own commands with their arguments decoded. The router calls
// get_cwd on the delivering thread and every other one on a worker of the runtime.
class ShellCommands {
 public:
  virtual ~ShellCommands() = default;

  virtual Reply get_cwd() = 0;
  virtual Reply complete_initialization() = 0;
  // One of the splash page's pauses: ends once `until` holds (see StartWaits), at the latest
  // after `ms`; answers whether it held.
  virtual Reply splash_wait(const std::string& until, double ms) = 0;

  virtual Reply create_local_shell(const terminal::CreateShellArgs& args) = 0;
  virtual Reply read_from_pty(const std::string& session_id) = 0;
  virtual Reply write_to_pty(const std::string& session_id, const std::string& data) = 0;
  virtual Reply resize_pty(const std::string& session_id, uint16_t cols, uint16_t rows) = 0;
  virtual Reply close_session(const std::string& session_id) = 0;
  virtual Reply close_all_sessions() = 0;
  virtual Reply rename_session(const std::string& session_id, const std::string& new_name) = 0;
  virtual Reply get_all_sessions() = 0;

  virtual Reply get_available_profiles() = 0;
  virtual Reply launch_external_terminal(const std::string& terminal_type,
                                         const std::optional<std::string>& working_directory,
                                         const std::optional<std::string>& command) = 0;

  virtual Reply create_browser_webview(const std::string& session_id,
                                       const std::optional<std::string>& initial_url,
                                       const PaneRect& rect) = 0;
  virtual Reply update_browser_bounds(const std::string& session_id, const PaneRect& rect) = 0;
  virtual Reply show_browser_webview(const std::string& session_id) = 0;
  virtual Reply hide_browser_webview(const std::string& session_id) = 0;
  virtual Reply close_browser_webview(const std::string& session_id) = 0;
  virtual Reply browser_navigate(const std::string& session_id, const std::string& url) = 0;
  virtual Reply browser_go_back(const std::string& session_id) = 0;
  virtual Reply browser_go_forward(const std::string& session_id) = 0;
  virtual Reply browser_reload(const std::string& session_id) = 0;
  virtual Reply browser_set_zoom(const std::string& session_id, double zoom_level) = 0;
  virtual Reply browser_open_devtools(const std::string& session_id) = 0;
  virtual Reply get_browser_url(const std::string& session_id) = 0;

  virtual Reply get_network_status() = 0;
  virtual Reply start_network_monitoring() = 0;
};

}  // namespace app_lib
