#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace zx::app::detail {

// The isolated script world that alone sees the bridge's message handler.
inline constexpr const char* kBridgeWorld = "zxbridge";
// The message handler's name inside that world.
inline constexpr const char* kBridgeHandler = "zx";
inline constexpr const char* kBridgeSignal = "script-message-with-reply-received::zx";

// Main world, top frame, own origin: installs window.__ZX__ (invoke, listen).
const std::string& PageApiScript();
// Bridge world, top frame, own origin: relays the page's calls to the handler and back.
const std::string& RelayScript();
// A script delivering one event to the page's listeners.
std::string EmitScript(std::string_view event, const boost::json::value& payload);

}  // namespace zx::app::detail
