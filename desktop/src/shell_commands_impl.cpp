/*
 * Carries out the page's commands by passing each one to the module that does the work and turning
 * the outcome into a Reply. Methods that need a shared state fetch it from the application handle
 * on every call and answer with an error if it is not managed. Values come back as JSON, plain
 * successes as null, and failures as the error of the callee. The longer methods add something of
 * their own: splash_wait bounds its time, and launch_external_terminal picks the folder and the
 * launch plan for the platform.
 */
#include "shell_commands_impl.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstdlib>

#include "browser/browser_commands.h"
#include "companions.h"
#include "initialization.h"
#include "network_commands.h"
#include "start_waits.h"
#include "terminal/external_terminal.h"
#include "terminal/profiles.h"
#include "zx/base/utf8.h"

namespace app_lib {
namespace {

Reply Null() { return boost::json::value(nullptr); }

// Success carries no value, so it becomes JSON null; a failure passes its error on unchanged.
Reply FromStatus(const zx::Status& st) {
  if (!st) return st.error();
  return Null();
}

// The setup hook manages every state before a page can invoke anything.
template <typename T>
zx::Result<std::shared_ptr<T>> StateOf(const zx::app::AppHandle& app) {
  auto s = app.State<T>();
  if (!s) return zx::Error("state not managed");
  return s;
}

// Returns from the enclosing method if the state is missing. The hidden local var_r holds the
// shared pointer, so the state stays alive until the method ends, while var is only a reference
// into it. It expands to several statements and uses app_, so it belongs at the top level of a
// member function's body, not under an if without braces.
#define ZX_STATE(var, T)                \
  auto var##_r = StateOf<T>(app_);      \
  if (!var##_r) return var##_r.error(); \
  T& var = **var##_r

std::string PathEnv() {
  // getenv gives null for an unset variable, and a std::string must not be built from null; an
  // unset PATH is treated as an empty one.
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

}  // namespace

using browser::BrowserManager;
using network_monitor::NetworkMonitor;
using terminal::TerminalManager;

// The namespace must be written out: a bare get_cwd() would find this member first and call itself
// without end.
Reply AppShellCommands::get_cwd() { return app_lib::get_cwd(); }

Reply AppShellCommands::complete_initialization() {
  ZX_STATE(state, InitializationState);
  // Qualified for the same reason: the member of this name hides the free function.
  return app_lib::complete_initialization(app_, state);
}

Reply AppShellCommands::splash_wait(const std::string& until, double ms) {
  ZX_STATE(waits, StartWaits);
  // NaN and negative times are no time; the wait bounds the rest.
  const double bounded = ms > 0 ? std::min(ms, double(StartWaits::kLongest.count())) : 0;
  // The cast drops the fraction, so 250.7 waits 250 ms. It stays in range because of the bound
  // above: 1e300 has become 10000, and NaN, which fails ms > 0, has become 0.
  auto held = waits.Wait(until, std::chrono::milliseconds(static_cast<long long>(bounded)));
  // Only an unknown name is an error here. A wait that runs out of time answers false.
  if (!held) return held.error();
  return boost::json::value(*held);
}

Reply AppShellCommands::create_local_shell(const terminal::CreateShellArgs& args) {
  ZX_STATE(m, TerminalManager);
  auto info = m.CreateLocalShell(args);
  if (!info) return info.error();
  return terminal::ToJson(*info);
}

Reply AppShellCommands::read_from_pty(const std::string& id) {
  ZX_STATE(m, TerminalManager);
  auto out = m.ReadFromPty(id);
  if (!out) return out.error();
  return boost::json::value(*out);
}

Reply AppShellCommands::write_to_pty(const std::string& id, const std::string& data) {
  ZX_STATE(m, TerminalManager);
  return FromStatus(m.WriteToPty(id, data));
}

Reply AppShellCommands::resize_pty(const std::string& id, uint16_t cols, uint16_t rows) {
  ZX_STATE(m, TerminalManager);
  return FromStatus(m.ResizePty(id, cols, rows));
}

Reply AppShellCommands::close_session(const std::string& id) {
  ZX_STATE(m, TerminalManager);
  return FromStatus(m.CloseSession(id));
}

Reply AppShellCommands::close_all_sessions() {
  ZX_STATE(m, TerminalManager);
  return FromStatus(m.CloseAllSessions());
}

Reply AppShellCommands::rename_session(const std::string& id, const std::string& name) {
  ZX_STATE(m, TerminalManager);
  return FromStatus(m.RenameSession(id, name));
}

Reply AppShellCommands::get_all_sessions() {
  ZX_STATE(m, TerminalManager);
  // With no sessions the answer is an empty array, not null.
  boost::json::array out;
  for (const auto& s : m.GetAllSessions()) out.push_back(terminal::ToJson(s));
  return boost::json::value(std::move(out));
}

Reply AppShellCommands::get_available_profiles() {
  // PATH is read once, so every shell in the list is looked up on the same value.
  std::string path = PathEnv();
  auto profiles = terminal::AvailableProfiles(
      terminal::get_default_shell(),
      [&](const std::string& p) { return terminal::shell_exists(p, path); });
  boost::json::array out;
  for (const auto& p : profiles) out.push_back(terminal::ToJson(p));
  return boost::json::value(std::move(out));
}

Reply AppShellCommands::launch_external_terminal(const std::string& type,
                                                 const std::optional<std::string>& dir,
                                                 const std::optional<std::string>& command) {
  // Only an absent directory falls back to the home folder; an empty string is passed on as it is.
  std::string folder = dir ? *dir : zx::Utf8Lossy(HomeFolder());
  const passwd* pw = ::getpwuid(::getuid());
  // The user may have no passwd entry, or one without a shell; both give an empty string here. The
  // family goes into the macOS plan alone.
  auto family = terminal::FamilyOf(pw && pw->pw_shell ? pw->pw_shell : "");
#if defined(__APPLE__)
  terminal::LaunchPlan plan = terminal::MacLaunchPlan(type, folder, command, family);
#else
  (void)family;
  std::string path = PathEnv();
  // The planner finds programs through this callback, which searches the PATH read just above. An
  // empty result means that no plan could be made.
  auto found = terminal::LinuxLaunchPlan(type, folder, command, [&](const std::string& name) {
    return terminal::FindOnPath(name, path);
  });
  if (!found) {
    // Without a plan there is no plan.app to name in the message, so the name comes from the
    // requested type: "iterm" gives "iTerm", and an unknown type gives "Terminal".
    std::string app = type == "alacritty"                    ? "Alacritty"
                      : (type == "iterm" || type == "iTerm") ? "iTerm"
                                                             : "Terminal";
    return zx::Error("Failed to launch " + app + ": no terminal emulator found on PATH");
  }
  terminal::LaunchPlan plan = std::move(*found);
#endif
  // Null tells the page that the start succeeded; a failed start names the application and the
  // reason.
  auto st = terminal::StartDetached(plan);
  if (!st) return zx::Error("Failed to launch " + plan.app + ": " + st.error().what());
  return Null();
}

Reply AppShellCommands::create_browser_webview(const std::string& id,
                                               const std::optional<std::string>& url,
                                               const PaneRect& rect) {
  ZX_STATE(m, BrowserManager);
  return browser::create_browser_webview(app_, m, id, url, rect);
}

// Only creating and closing a web view need the BrowserManager. This command and the other browser
// ones work from the handle and the id, so they skip the state lookup.
Reply AppShellCommands::update_browser_bounds(const std::string& id, const PaneRect& rect) {
  return browser::update_browser_bounds(app_, id, rect);
}
Reply AppShellCommands::show_browser_webview(const std::string& id) {
  return browser::show_browser_webview(app_, id);
}
Reply AppShellCommands::hide_browser_webview(const std::string& id) {
  return browser::hide_browser_webview(app_, id);
}
Reply AppShellCommands::close_browser_webview(const std::string& id) {
  ZX_STATE(m, BrowserManager);
  return browser::close_browser_webview(app_, m, id);
}
Reply AppShellCommands::browser_navigate(const std::string& id, const std::string& url) {
  return browser::browser_navigate(app_, id, url);
}
Reply AppShellCommands::browser_go_back(const std::string& id) {
  return browser::browser_go_back(app_, id);
}
Reply AppShellCommands::browser_go_forward(const std::string& id) {
  return browser::browser_go_forward(app_, id);
}
Reply AppShellCommands::browser_reload(const std::string& id) {
  return browser::browser_reload(app_, id);
}
Reply AppShellCommands::browser_set_zoom(const std::string& id, double z) {
  return browser::browser_set_zoom(app_, id, z);
}
Reply AppShellCommands::browser_open_devtools(const std::string& id) {
  return browser::browser_open_devtools(app_, id);
}
Reply AppShellCommands::get_browser_url(const std::string& id) {
  return browser::get_browser_url(app_, id);
}

// Answers from the stored flag without probing, so before the first check has finished the page is
// told online.
Reply AppShellCommands::get_network_status() {
  ZX_STATE(m, NetworkMonitor);
  return network_commands::get_network_status(m);
}

// The answer is null whether this call started the monitor or found it already started.
Reply AppShellCommands::start_network_monitoring() {
  ZX_STATE(m, NetworkMonitor);
  return network_commands::start_network_monitoring(m);
}

#undef ZX_STATE

}  // namespace app_lib
