#pragma once

#include <string_view>

namespace zx::app {

// The application's own URL scheme. Its pages are served from the embedded assets.
inline constexpr std::string_view kAppScheme = "zxapp";
// The origin of the application's own pages: the one origin the bridge answers, and the one
// the local service's request guard accepts.
inline constexpr std::string_view kAppOrigin = "zxapp://localhost";

// The page API object that the initialisation script installs: window.__ZX__ with
// core.invoke(cmd, args) -> Promise and event.listen(name, cb) -> Promise<unlisten>.
inline constexpr std::string_view kPageApiGlobal = "__ZX__";

// When this environment variable is "1", the application accepts WebKit automation sessions
// (WebKitWebDriver). It is read once, when the application is built.
inline constexpr std::string_view kAutomationEnv = "ZEPHRANOX_AUTOMATION";

// How web content is drawn: "always" composites on the GPU, "never" draws without
// compositing. Unset or anything else: compositing only where the system has a GPU render node
// (/dev/dri/renderD*) or under automation (WebDriver's screenshots read the composited
// surface). Without a GPU, compositing runs on a software GL and costs each web process about
// 100 MB. Read once, when the application is built.
inline constexpr std::string_view kHardwareAccelerationEnv = "ZEPHRANOX_HARDWARE_ACCELERATION";

// True when `url` belongs to kAppOrigin ("zxapp://localhost" followed by "/", "?", "#" or nothing).
bool IsAppUrl(std::string_view url);

}  // namespace zx::app
