#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephranox::routes {

// What the request guard needs to know of the service's settings.
struct GuardPolicy {
  std::string listen_addr;  // the configured "listen-addr" (may be empty)
  bool dev = false;         // "dev" mode also admits the front-end's development server
  // Whether the service serves pages of its own ("html-static-dir" is set). Without any, no
  // page can make a same-origin request.
  bool serves_pages = false;
};

// What the guard reads of one request: every Host and Origin field as sent, in order.
struct GuardInput {
  std::string_view target;  // the raw request target ("/ping", "http://localhost/ping")
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> origins;
  std::optional<std::string_view> sec_fetch_site;  // the first field, if any
  bool upgrade = false;                            // a WebSocket upgrade
  uint16_t local_port = 0;                         // the service's port the request came in on
  // The request carries what every browser adds and no page can take away (BrowserMarks).
  bool browser = false;
};

// Why the guard turned a request away.
struct Refusal {
  int status = 403;  // 400 for a malformed request, 403 for a refused one
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// The request guard, run before routing for every request, WebSocket upgrades included:
//   - more than one Host or more than one Origin field is malformed (400), so that no later
//     layer reads a value other than the one judged here;
//   - the Host must name a loopback host (localhost, 127.0.0.1, [::1], any port) or the
//     configured listen address, and so must the authority of an absolute-form target
//     ("http://localhost:4688/ping"), which may carry no user part;
//   - a present Origin must be the desktop application's own origin (in "dev" mode also the
//     development server's). A WebSocket upgrade may also carry the service's own address as
//     its Origin (OwnAddressOrigin, on the port it came in on) when it comes from no browser, as
//     local client libraries send it. From a browser that Origin proves nothing: no page of the
//     service's runs there (every answer is sandboxed), so such a page was served by another
//     program that held the port before, and it is refused;
//   - a WebSocket upgrade is judged by its Origin alone (browsers always send one, and not all
//     of them send fetch metadata with it): with none it passes;
//   - with no Origin, a present Sec-Fetch-Site other than "same-origin" or "none" is refused
//     ("same-site", "cross-site", or any value a browser may add later), and "same-origin" too
//     unless the service serves pages of its own.
// Gives the refusal, or nullopt when the request may pass.
std::optional<Refusal> CheckRequest(const GuardPolicy& policy, const GuardInput& request);

// The origin rule alone: no Origin, or one of the application's own origins.
bool AllowedOrigin(std::optional<std::string_view> origin, bool dev);

// The service's own address as an Origin, exactly "http://<host>:<port>", in every form it
// listens on: 127.0.0.1, localhost, [::1], and the configured listen address (an IPv6 one in
// brackets).
bool OwnAddressOrigin(std::string_view origin, uint16_t port, std::string_view listen_addr = {});

// Whether a request bears what every browser sends with its requests and WebSockets and a
// page cannot remove: a User-Agent, or fetch metadata (Sec-Fetch-*). Client libraries that name
// the server as their Origin send none of it.
template <typename HeadersT>
bool BrowserMarks(const HeadersT& headers) {
  for (const char* name : {"User-Agent", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-Dest"})
    if (headers.Has(name)) return true;
  return false;
}

// The host part of a Host header value, without port and brackets ("[::1]:80" gives "::1").
std::string HostName(std::string_view host_header);

}  // namespace zephranox::routes
