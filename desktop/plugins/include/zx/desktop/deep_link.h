#pragma once

// Deep links ("zephranox:" addresses). A second launch hands its addresses to the running
// instance through the single-instance guard (single_instance.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"
#include "zx/desktop/single_instance.h"

namespace zx::desktop {

inline constexpr std::string_view kDeepLinkScheme = "zephranox";
// Set by the restart command for the new instance, which then waits for the old one to end.
inline constexpr std::string_view kRestartEnv = "ZEPHRANOX_RESTARTING";

// The deep links among a program's arguments.
std::vector<std::string> DeepLinksIn(int argc, char** argv);
// The addresses that opened the application, most recent last (empty: none).
std::vector<std::string> CurrentDeepLinks();
void SetCurrentDeepLinks(std::vector<std::string> links);
// Where links that a later launch hands over go (besides becoming the current ones). The sink
// calls `taken` (once, from any thread) when the hand-over has been taken: the window is
// forward. A sink that drops a hand-over (the app ending) drops `taken` uncalled.
using DeepLinkSink =
    std::function<void(const std::vector<std::string>& links, std::function<void()> taken)>;
void SetDeepLinkSink(DeepLinkSink sink);
// What a later launch handed over: its links (none: a plain second start from the menu or a
// launcher). Links become the current ones; every hand-over goes to the sink, which brings the
// running window forward, gives the links to the page, then calls `taken`. With no sink yet
// (the app still starting, its window to come) `taken` is called at once.
void ReceiveDeepLinks(const std::vector<std::string>& links,
                      std::function<void()> taken = nullptr);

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
