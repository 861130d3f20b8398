#include "internal/routes/guard.h"

#include <algorithm>
#include <cctype>

#include "pkg/utils/origins.h"

namespace zephranox::routes {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ValidPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool AllowedHost(const GuardPolicy& policy, std::string_view host) {
  const std::string name = HostName(host);
  std::string listen = Lower(policy.listen_addr);
  if (listen.size() > 2 && listen.front() == '[' && listen.back() == ']')
    listen = listen.substr(1, listen.size() - 2);
  const bool loopback = name == "localhost" || name == "127.0.0.1" || name == "::1";
  return !name.empty() && (loopback || (!listen.empty() && name == listen));
}

// The authority of an absolute-form target ("http://host:port/path"), or nullopt for any
// other form. The server routes such a target by its path, whatever its scheme says.
std::optional<std::string_view> AbsoluteFormAuthority(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !ValidPort(rest.substr(1)))) return {};
    return Lower(host.substr(1, close - 1));
  }
  auto colon = host.find(':');
  if (colon == std::string_view::npos) return Lower(host);
  if (host.find(':', colon + 1) != std::string_view::npos) return {};  // unbracketed IPv6
  if (!ValidPort(host.substr(colon + 1))) return {};
  return Lower(host.substr(0, colon));
}

bool AllowedOrigin(std::optional<std::string_view> origin, bool dev) {
  if (!origin) return true;
  if (*origin == utils::kAppOrigin) return true;
  return dev && *origin == utils::kDevServerOrigin;
}

bool OwnAddressOrigin(std::string_view origin, uint16_t port, std::string_view listen_addr) {
  if (port == 0) return false;
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"})
    if (origin == "http://" + std::string(host) + suffix) return true;
  if (listen_addr.empty()) return false;
  std::string listen(listen_addr);
  if (listen.find(':') != std::string::npos && listen.front() != '[') listen = "[" + listen + "]";
  return origin == "http://" + listen + suffix;
}

std::optional<Refusal> CheckRequest(const GuardPolicy& policy, const GuardInput& request) {
  if (request.hosts.size() > 1) return Refusal{400, "multiple Host headers"};
  if (request.origins.size() > 1) return Refusal{400, "multiple Origin headers"};
  const std::string_view host = request.hosts.empty() ? std::string_view() : request.hosts[0];
  if (!AllowedHost(policy, host)) return Refusal{403, "host not allowed"};
  if (auto authority = AbsoluteFormAuthority(request.target)) {
    if (authority->find('@') != std::string_view::npos || !AllowedHost(policy, *authority))
      return Refusal{403, "host not allowed"};
  }
  const std::optional<std::string> site =
      request.sec_fetch_site ? std::optional(Lower(*request.sec_fetch_site)) : std::nullopt;
  if (!request.origins.empty()) {
    const std::string_view origin = request.origins[0];
    if (AllowedOrigin(origin, policy.dev)) return std::nullopt;  // an allowed Origin decides
    // Client libraries (the Python client among them) name the server they dial as the Origin
    // of their WebSockets. No page of the service's runs at that origin: every answer of it is
    // sandboxed, so a page it served has an opaque origin of its own ("null"). A browser that
    // names it holds a page another program served on this port (before the service started,
    // or while it was down), which must not reach the service.
    if (request.upgrade && !request.browser &&
        OwnAddressOrigin(origin, request.local_port, policy.listen_addr))
      return std::nullopt;
    return Refusal{403, "origin not allowed"};
  }
  // Every browser names the origin of a WebSocket's page, and some send no fetch metadata with
  // the handshake: the Origin alone decides a WebSocket, and one without any is no page's.
  if (request.upgrade) return std::nullopt;
  // A page of another site (any other port of this machine is one) can still make a browser
  // send GETs without an Origin: an image, a frame, a no-cors fetch. Only the browser's own
  // navigation ("none") passes, and the service's own pages ("same-origin") where it has any;
  // tools that send no such field are not browsers and pass too. A page relayed from a cluster
  // runs sandboxed, in an origin of its own, and so is "cross-site" here.
  if (site) {
    if (*site == "cross-site" || *site == "same-site")
      return Refusal{403, *site + " request not allowed"};
    if (*site == "same-origin" && !policy.serves_pages)
      return Refusal{403, "same-origin request not allowed"};
    if (*site != "same-origin" && *site != "none")
      return Refusal{403, "request from another site not allowed"};
  }
  return std::nullopt;
}

}  // namespace zephranox::routes
