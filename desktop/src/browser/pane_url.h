#pragma once

#include <string>
#include <string_view>

#include "shell_commands.h"
#include "zx/base/result.h"

namespace app_lib::browser {

// Parses an absolute address as a browser pane may load it: http and https (serialised by
// the URL Standard's rules: lower-case scheme and host, default port dropped, empty path
// as "/", dot segments resolved, unsafe characters percent-encoded) and "about:blank".
// The error is the parser's reason alone, for example "relative URL without a base".
zx::Result<std::string> ParsePaneUrl(std::string_view input);

// Whether a pane may navigate to an address the engine already parsed.
bool PaneMayNavigate(std::string_view url);

// The shortest decimal form of a number: "10", "10.5", "-3".
std::string Shortest(double d);
// A rectangle the toolkit can take: positions within ±32767, sizes within 0..32767,
// anything that is not a number as 0.
PaneRect Clamp(const PaneRect& rect);
// The address as logged: without query and fragment, which may carry tokens.
std::string ForLog(const std::string& url);

}  // namespace app_lib::browser
