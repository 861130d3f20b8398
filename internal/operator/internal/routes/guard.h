#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zephranox::routes {

// What the request guard needs to know of the service's settings.
struct GuardPolicy {
  std::string listen_addr;  // the configured "listen-addr" (may be empty)
  bool dev = false;         // "dev" mode also admits the front-end's development server
};

// The request guard, run before routing for every request, WebSocket upgrades included:
//   - the Host must name a loopback host (localhost, 127.0.0.1, [::1], any port) or the
//     configured listen address;
//   - a present Origin must be the desktop application's own origin (in "dev" mode also the
//     development server's);
//   - with no Origin, "Sec-Fetch-Site: cross-site" is refused.
// Gives the refusal's text, or nullopt when the request may pass.
std::optional<std::string> CheckRequest(const GuardPolicy& policy, std::string_view host,
                                        std::optional<std::string_view> origin,
                                        std::optional<std::string_view> sec_fetch_site);

// The origin rule alone: no Origin, or one of the application's own origins.
bool AllowedOrigin(std::optional<std::string_view> origin, bool dev);

// The host part of a Host header value, without port and brackets ("[::1]:80" gives "::1").
std::string HostName(std::string_view host_header);

}  // namespace zephranox::routes
