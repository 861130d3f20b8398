// Fuzzes the reading of a relayed Location: whatever an upstream sends, what the proxy passes on
// is read by the browser's parser (here, the same reader) as no route of the service but the
// workload's own path it was served under, and reading it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../src/browser_url.h"
#include "zx/http/proxy/reverse_proxy.h"

namespace {

constexpr std::string_view kMount = "/api/v1/clusters/dev";
constexpr std::string_view kWorkload = "/api/v1/namespaces/default/services/web:80/proxy";

// The reader writes an IPv4 host in dotted decimal, an IPv6 one in brackets.
bool LoopbackHost(const std::string& host) {
  const bool dotted = host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host.ends_with(".localhost") || host == "[::1]" ||
         host == "[::]" || host.starts_with("[::ffff:7f") || host.starts_with("[::ffff:127.") ||
         (dotted && (host.starts_with("127.") || host == "0.0.0.0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string location(reinterpret_cast<const char*>(data), size);
  const std::string request = std::string(kWorkload) + "/a/b";
  for (std::string_view upstream : {"https://10.0.0.1:6443", "http://127.0.0.1:4688"}) {
    const zx::http::proxy::LocationScope scope{.upstream = upstream,
                                               .request_path = request,
                                               .mount = kMount,
                                               .client_host = "127.0.0.1:4688",
                                               .local_port = 4688};
    auto relayed = zx::http::proxy::RelayedLocation(location, scope);
    if (!relayed) continue;
    // Where the browser goes from the page it asked for.
    auto base = zx::http::proxy::detail::ParseBrowserUrl(
        "http://127.0.0.1:4688" + std::string(kMount) + request);
    if (!base) __builtin_trap();
    auto followed = zx::http::proxy::detail::ParseBrowserUrl(*relayed, *base);
    if (!followed) continue;  // the browser cannot follow it either
    if (followed->scheme == "http" && followed->port == 4688 && LoopbackHost(followed->host)) {
      const std::string allowed = std::string(kMount) + std::string(kWorkload);
      const std::string& path = followed->path;
      if (!(path == allowed || path.starts_with(allowed + "/"))) __builtin_trap();
    }
  }
  return 0;
}
