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

std::optional<std::string> CheckRequest(const GuardPolicy& policy, std::string_view host,
                                        std::optional<std::string_view> origin,
                                        std::optional<std::string_view> sec_fetch_site) {
  const std::string name = HostName(host);
  std::string listen = Lower(policy.listen_addr);
  if (listen.size() > 2 && listen.front() == '[' && listen.back() == ']')
    listen = listen.substr(1, listen.size() - 2);
  const bool loopback = name == "localhost" || name == "127.0.0.1" || name == "::1";
  if (name.empty() || !(loopback || (!listen.empty() && name == listen)))
    return std::string("host not allowed");
  if (origin) {
    if (!AllowedOrigin(origin, policy.dev)) return std::string("origin not allowed");
    return std::nullopt;  // an allowed Origin decides
  }
  if (sec_fetch_site && Lower(*sec_fetch_site) == "cross-site")
    return std::string("cross-site request not allowed");
  return std::nullopt;
}

}  // namespace zephranox::routes
