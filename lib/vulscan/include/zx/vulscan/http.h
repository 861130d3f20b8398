#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zx/base/result.h"

// What the scanning layer needs of an outbound HTTPS client: one request, one reply. The
// service hands in its one outbound client (zx::http::Fetch); tests may hand in anything.
namespace zx::vulscan {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{30000};
  uint64_t max_body = 64ull << 20;  // a longer body fails the request
  // When set, the body is handed over in pieces as it arrives and the reply's body stays
  // empty; an error from it ends the request. A client that cannot stream may leave it unused
  // and fill the reply's body instead.
  std::function<Status(std::string_view)> on_body;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored), empty when absent.
  std::string Header(std::string_view name) const;
};

// Performs one request, following redirects to https addresses. Errors are transport failures
// (refused, time-out, TLS); an HTTP status is a reply.
using HttpClient = std::function<Result<HttpReply>(const HttpRequest&)>;

// The hex sha256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace zx::vulscan
