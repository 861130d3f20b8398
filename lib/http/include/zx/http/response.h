#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "zx/base/error_code.h"
#include "zx/http/request.h"

namespace zx::http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// A complete reply, sent after the handler returns. Content-Length is set by the server.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Compact JSON with keys of every object in sorted order (the form for replies built as maps).
Response JsonReply(int status, const boost::json::value& value);
// Compact JSON with object members in the order they were inserted (replies built as records).
Response JsonReplyOrdered(int status, const boost::json::value& value);
// Plain text, "text/plain; charset=utf-8".
Response TextReply(int status, std::string text);
// Bytes with the given content type ("application/octet-stream" when empty).
Response BytesReply(int status, std::string bytes, std::string_view content_type = {});
// An empty body with the given status.
Response EmptyReply(int status);
// A redirect to `location` (301, 302, 307 or 308).
Response RedirectReply(int status, std::string_view location);

// The HTTP status of an error code, for every route's error replies: kInvalidArgument and
// kNotRegularFile 400, kTooLarge 413,
// kUnauthorized 401, kForbidden 403, kNotFound 404, kConflict and kAlreadyExists 409, kGone 410,
// kDeadlineExceeded 504, and 500 for every other code (kNone included).
int StatusFor(zx::ErrorCode code);

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace zx::http
