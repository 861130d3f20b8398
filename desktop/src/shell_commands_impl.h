/*
 * Declares the implementation of the shell's command interface that works on the running
 * application. An object holds nothing but the application handle: each call looks up the state it
 * needs, hands the work to the terminal, browser, network or start-up code, and wraps the outcome
 * as a Reply. No call depends on data kept here by an earlier one.
 */
#pragma once

#include "shell_commands.h"
#include "zx/app/handle.h"

namespace app_lib {

// The commands bound to the application: its windows, web views and shared states.
class AppShellCommands : public ShellCommands {
 public:
  // Only stores the handle and looks up no state, so an object can be made before the states are
  // managed.
  explicit AppShellCommands(zx::app::AppHandle app) : app_(std::move(app)) {}

  Reply get_cwd() override;
  Reply complete_initialization() override;
  // NaN, zero and negative times become no wait, and longer ones are cut to StartWaits::kLongest.
  Reply splash_wait(const std::string& until, double ms) override;
  Reply create_local_shell(const terminal::CreateShellArgs& args) override;
  Reply read_from_pty(const std::string& session_id) override;
  Reply write_to_pty(const std::string& session_id, const std::string& data) override;
  Reply resize_pty(const std::string& session_id, uint16_t cols, uint16_t rows) override;
  Reply close_session(const std::string& session_id) override;
  Reply close_all_sessions() override;
  Reply rename_session(const std::string& session_id, const std::string& new_name) override;
  Reply get_all_sessions() override;
  Reply get_available_profiles() override;
  // Without a working directory the terminal opens in the user's home folder.
  Reply launch_external_terminal(const std::string& terminal_type,
                                 const std::optional<std::string>& working_directory,
                                 const std::optional<std::string>& command) override;
  Reply create_browser_webview(const std::string& session_id,
                               const std::optional<std::string>& initial_url,
                               const PaneRect& rect) override;
  Reply update_browser_bounds(const std::string& session_id, const PaneRect& rect) override;
  Reply show_browser_webview(const std::string& session_id) override;
  Reply hide_browser_webview(const std::string& session_id) override;
  Reply close_browser_webview(const std::string& session_id) override;
  Reply browser_navigate(const std::string& session_id, const std::string& url) override;
  Reply browser_go_back(const std::string& session_id) override;
  Reply browser_go_forward(const std::string& session_id) override;
  Reply browser_reload(const std::string& session_id) override;
  Reply browser_set_zoom(const std::string& session_id, double zoom_level) override;
  Reply browser_open_devtools(const std::string& session_id) override;
  Reply get_browser_url(const std::string& session_id) override;
  Reply get_network_status() override;
  Reply start_network_monitoring() override;

 private:
  // The one member; what lasts between calls lives in the states reached through it.
  zx::app::AppHandle app_;
};

}  // namespace app_lib
