#pragma once

// Deep links ("zephranox:" addresses). A second launch hands its addresses to the running
// instance through the single-instance guard (single_instance.h).

#include <functional>
#include <memory>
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
// Where links that a later launch hands over go (besides becoming the current ones).
void SetDeepLinkSink(std::function<void(const std::vector<std::string>&)> sink);
// Links a later launch handed over: they become the current ones and go to the sink. None does
// nothing.
void ReceiveDeepLinks(const std::vector<std::string>& links);

// Writes the user's handler entry for "zephranox:" addresses
// ($XDG_DATA_HOME/applications/zephranox-handler.desktop) and makes it the default handler of
// the scheme in $XDG_CONFIG_HOME/mimeapps.list. Both files are written atomically and only when
// they change, so calling it at every start costs two reads.
Status RegisterLinuxDeepLinkHandler(const std::string& executable);

}  // namespace zx::desktop
