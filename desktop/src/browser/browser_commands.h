/*
 * Declares the commands that create, place, steer and close browser panes, each addressed by
 * session id. create_browser_webview comes first; the others act on the pane it made, and all but
 * close_browser_webview answer with an error if there is none. A Reply holds either a JSON value
 * or an error, and commands with nothing to return answer null.
 */
#pragma once

#include <optional>
#include <string>

#include "browser/browser_manager.h"
#include "browser/pane_url.h"
#include "shell_commands.h"
#include "zx/app/handle.h"

namespace app_lib::browser {

// Replies with the new session's record as JSON. A missing or empty URL is an error, although the
// parameter is optional.
Reply create_browser_webview(const zx::app::AppHandle& app, BrowserManager& manager,
                             const std::string& session_id,
                             const std::optional<std::string>& initial_url, const PaneRect& rect);
Reply update_browser_bounds(const zx::app::AppHandle& app, const std::string& session_id,
                            const PaneRect& rect);
Reply show_browser_webview(const zx::app::AppHandle& app, const std::string& session_id);
Reply hide_browser_webview(const zx::app::AppHandle& app, const std::string& session_id);
Reply close_browser_webview(const zx::app::AppHandle& app, BrowserManager& manager,
                            const std::string& session_id);
Reply browser_navigate(const zx::app::AppHandle& app, const std::string& session_id,
                       const std::string& url);
Reply browser_go_back(const zx::app::AppHandle& app, const std::string& session_id);
Reply browser_go_forward(const zx::app::AppHandle& app, const std::string& session_id);
Reply browser_reload(const zx::app::AppHandle& app, const std::string& session_id);
Reply browser_set_zoom(const zx::app::AppHandle& app, const std::string& session_id,
                       double zoom_level);
Reply browser_open_devtools(const zx::app::AppHandle& app, const std::string& session_id);
Reply get_browser_url(const zx::app::AppHandle& app, const std::string& session_id);

}  // namespace app_lib::browser
