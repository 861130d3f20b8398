#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "zx/base/result.h"

namespace zx::kube {

// API errors are zx::Error values whose reason() is the Status reason ("NotFound",
// "AlreadyExists", "Conflict", "Forbidden", "Unauthorized", "Gone", "Expired", "Invalid",
// "BadRequest", "MethodNotAllowed", "NotAcceptable", "UnsupportedMediaType", "TooManyRequests",
// "Timeout", "ServerTimeout", "InternalError", "ServiceUnavailable", "RequestEntityTooLarge",
// or "Unknown"), and whose text is the server's message, or the API client's usual text for the
// HTTP status when the server sent none. Their code() is the nearest zx::ErrorCode (kNotFound,
// kGone for "Gone" and "Expired", kInvalidArgument for "BadRequest" and "Invalid", ...; kUnknown
// for reasons without one). Transport failures carry no reason.

// A metav1.Status as the server sends it.
struct ApiStatus {
  int code = 0;
  std::string status;  // "Success" or "Failure"
  std::string reason;
  std::string message;
  boost::json::value details;
};

// Reads a Status object; none when the value is not one (kind "Status").
std::optional<ApiStatus> ParseStatus(const boost::json::value& value);
std::optional<ApiStatus> ParseStatusBody(std::string_view body);

// The typed error of a failed answer: the Status in the body when there is one, else the
// reason and text for the HTTP status.
Error ApiErrorFromResponse(unsigned http_status, std::string_view body);
// The typed error of a Status (for watch ERROR events).
Error ApiErrorFromStatus(const ApiStatus& status);

// The reason of an HTTP status code ("NotFound" for 404, "Unknown" for codes without one).
std::string ReasonForHttpStatus(unsigned http_status);
// The HTTP status of a reason code, 0 when unknown.
unsigned HttpStatusForReason(std::string_view reason);
// The project's error code for a reason (kUnknown for reasons without a nearer one).
ErrorCode CodeForReason(std::string_view reason);

bool IsNotFound(const Error& error);
bool IsAlreadyExists(const Error& error);
bool IsConflict(const Error& error);
bool IsForbidden(const Error& error);
bool IsUnauthorized(const Error& error);
bool IsInvalid(const Error& error);
// Gone or Expired: the resourceVersion is too old; list again.
bool IsGone(const Error& error);
// A 504 "Timeout" for a resourceVersion above the server's own ("Too large resource version",
// as a cluster made anew answers a version of the old one): list again.
bool IsTooLargeResourceVersion(const Error& error);
bool IsTooManyRequests(const Error& error);
// True for any error that came from the API server (it carries a reason).
bool IsApiError(const Error& error);

}  // namespace zx::kube
