#pragma once

// Deep links ("zephranox:" addresses) and the single-instance guard: a second launch hands its
// addresses to the running instance and ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

namespace zx::desktop {

inline constexpr std::string_view kDeepLinkScheme = "zephranox";
// Set by the restart command for the new instance, which then waits for the old one to end.
inline constexpr std::string_view kRestartEnv = "ZEPHRANOX_RESTARTING";

// The deep links among a program's arguments.
std::vector<std::string> DeepLinksIn(int argc, char** argv);
// The addresses that opened the application, most recent last (empty: none).
std::vector<std::string> CurrentDeepLinks();
void SetCurrentDeepLinks(std::vector<std::string> links);
// Where links that a later launch hands over go (besides becoming the current ones).
void SetDeepLinkSink(std::function<void(const std::vector<std::string>&)> sink);

class SingleInstance {
 public:
  // Claims the instance `name` (an abstract local socket). When another process holds it, the
  // links are sent to it and the result is nullptr: this process should end. Every later
  // hand-over, with links or with none (a start from the menu), goes to the deep-link sink and
  // to `on_links` (on the guard's own thread).
  static Result<std::unique_ptr<SingleInstance>> Claim(
      std::string name, const std::vector<std::string>& links,
      std::function<void(std::vector<std::string>)> on_links, bool wait_for_previous = false);
  ~SingleInstance();

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The instance name of the current user: "zephranox-<uid>".
std::string DefaultInstanceName();

// Writes the user's handler entry for "zephranox:" addresses
// ($XDG_DATA_HOME/applications/zephranox-handler.desktop) and makes it the default handler of
// the scheme in $XDG_CONFIG_HOME/mimeapps.list. Both files are written atomically and only when
// they change, so calling it at every start costs two reads.
Status RegisterLinuxDeepLinkHandler(const std::string& executable);

// The desktop entry of an installed copy of the app, when `executable` is one: an executable in
// <prefix>/lib/<folder>/ whose <prefix>/share/applications/<app_id>.desktop handles "zephranox:"
// addresses. Such a copy needs no handler entry of its own.
std::optional<std::string> PackagedDesktopEntry(const std::string& executable,
                                                std::string_view app_id);

}  // namespace zx::desktop
