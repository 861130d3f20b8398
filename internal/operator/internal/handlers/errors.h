#pragma once

#include <optional>
#include <string>

#include "zx/http/response.h"

namespace zephranox::handlers {

// The error reply of every route: {"error": text} with the route's status.
zx::http::Response ErrorReply(int status, const std::string& text);

// A namespace from a request: none when it is a DNS-1123 label, else the refusal's text, which
// names the field.
std::optional<std::string> BadNamespace(const std::string& ns);

}  // namespace zephranox::handlers
