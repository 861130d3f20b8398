#pragma once

#include <optional>
#include <string>

#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {

// The error reply of every route: {"error": text} with the route's status.
zx::http::Response ErrorReply(int status, const std::string& text);

// A namespace from a request: none when it is a DNS-1123 label, else the refusal's text, which
// names the field.
std::optional<std::string> BadNamespace(const std::string& ns);

// Whether fetch metadata marks the request as a document load: a browser's navigation
// ("Sec-Fetch-Mode: navigate") or a frame or embedded object loading it ("Sec-Fetch-Dest" of
// document, iframe, frame, fencedframe, embed or object).
bool DocumentLoad(const zx::http::Request& request);

// The first step of a GET route that acts (starts a shell, opens a page, runs a scan): a
// document load is answered 403 and true comes back. The application's page calls these routes
// with fetch, and tools send no fetch metadata; a load of such an address as a page is a link or
// a redirect that someone else made.
bool RefusedDocumentLoad(zx::http::Exchange& ex);

}  // namespace zephranox::handlers
