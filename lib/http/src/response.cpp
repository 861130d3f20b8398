/*
 * Builds the reply objects handlers send and maps error codes and statuses to their HTTP forms.
 * Replies with content go through Make, which sets the status, Content-Type and body together; the
 * empty and redirect replies set only what they need. None of the reply builders checks the status
 * it is given, so the caller must pick one that fits the reply.
 */
#include "zx/http/response.h"

#include <boost/json/value.hpp>

#include "zx/base/json.h"

namespace zx::http {

namespace {
Response Make(int status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}
}  // namespace

// Requests kSorted from the serializer, where JsonReplyOrdered requests kAsStored; the two are
// otherwise identical.
Response JsonReply(int status, const boost::json::value& value) {
  return Make(status, SerializeJson(value, JsonOrder::kSorted), kJsonContentType);
}

Response JsonReplyOrdered(int status, const boost::json::value& value) {
  return Make(status, SerializeJson(value, JsonOrder::kAsStored), kJsonContentType);
}

Response TextReply(int status, std::string text) {
  return Make(status, std::move(text), kTextContentType);
}

Response BytesReply(int status, std::string bytes, std::string_view content_type) {
  // An empty type would otherwise go out as an empty Content-Type value.
  return Make(status, std::move(bytes),
              content_type.empty() ? std::string_view("application/octet-stream") : content_type);
}

Response EmptyReply(int status) {
  Response r;
  r.status = status;
  return r;
}

Response RedirectReply(int status, std::string_view location) {
  Response r;
  r.status = status;
  // The location is stored as given, so any escaping has to be done by the caller.
  r.headers.Set("Location", location);
  return r;
}

int StatusFor(zx::ErrorCode code) {
  // Without a default label, compilers that warn on unhandled enumerators can point out a new
  // ErrorCode; the return after the switch covers values outside the enumeration.
  switch (code) {
    case ErrorCode::kInvalidArgument:
    case ErrorCode::kNotRegularFile:
      return 400;
    case ErrorCode::kUnauthorized:
      return 401;
    case ErrorCode::kForbidden:
      return 403;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kConflict:
    case ErrorCode::kAlreadyExists:
      return 409;
    case ErrorCode::kGone:
      return 410;
    case ErrorCode::kTooLarge:
      return 413;
    case ErrorCode::kDeadlineExceeded:
      return 504;
    // kNone maps to 500 as well, so this function is for failures and not for choosing a success
    // status.
    case ErrorCode::kNone:
    case ErrorCode::kCancelled:
    case ErrorCode::kClosed:
    case ErrorCode::kCredentials:
    case ErrorCode::kIo:
    case ErrorCode::kAddressInUse:
    case ErrorCode::kState:
    case ErrorCode::kUnknown:
      return 500;
  }
  return 500;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // An unlisted status gives an empty phrase, which the caller has to allow for.
      return "";
  }
}

}  // namespace zx::http
