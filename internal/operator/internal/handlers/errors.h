#pragma once

#include <string>

#include "zx/http/response.h"

namespace zephranox::handlers {

// The error reply of every route: {"error": text} with the route's status.
zx::http::Response ErrorReply(int status, const std::string& text);

}  // namespace zephranox::handlers
