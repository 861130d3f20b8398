/*
 * Turns API server failures into the library's Error and back into questions callers can ask. A
 * response body is first tried as a Status object, and the table of HTTP statuses fills in
 * whatever the body leaves out. Both routes end in ApiError, which derives the ErrorCode from the
 * reason and stores text, code and reason together. The predicates at the end test the reason, not
 * the code, because several reasons share one code.
 */
#include "zx/kube/api_error.h"

#include <boost/json.hpp>

namespace zx::kube {
namespace json = boost::json;

namespace {
// Read in both directions: RowFor searches by status, HttpStatusForReason by reason. Statuses and
// reasons must each stay unique here, since both searches stop at the first match.
struct ReasonRow {
  unsigned status;
  const char* reason;
  const char* text;  // the text when the server sent no Status
};
// One table of the reasons we know, with the API client's texts for bodies without a Status.
constexpr ReasonRow kReasons[] = {
    {400, "BadRequest", "the server rejected our request for an unknown reason"},
    {401, "Unauthorized", "the server has asked for the client to provide credentials"},
    {403, "Forbidden", "the server does not allow access to the requested resource"},
    {404, "NotFound", "the server could not find the requested resource"},
    {405, "MethodNotAllowed", "the server does not allow this method on the requested resource"},
    {406, "NotAcceptable",
     "the server was unable to respond with a content type that the client supports"},
    {409, "Conflict", "the server reported a conflict"},
    {410, "Gone", "the server could not find the requested resource"},
    {413, "RequestEntityTooLarge", "the server has rejected the request because it is too large"},
    {415, "UnsupportedMediaType",
     "the server responded with the status code 415 but did not return more information"},
    {422, "Invalid", "the server rejected our request due to an error in our request"},
    {429, "TooManyRequests",
     "the server has received too many requests and has asked us to try again later"},
    {500, "InternalError", "an error on the server has prevented the request from succeeding"},
    {503, "ServiceUnavailable", "the server is currently unable to handle the request"},
    {504, "Timeout",
     "the server was unable to return a response in the time allotted, but may still be "
     "processing the request"},
};
// Second reasons for statuses that kReasons already has. They stand apart so that a bare 409 still
// reads as Conflict, while AlreadyExists still maps back to 409.
constexpr struct {
  const char* reason;
  unsigned status;
} kExtraReasons[] = {{"AlreadyExists", 409}, {"Expired", 410}, {"ServerTimeout", 500}};

Error ApiError(std::string text, std::string reason) {
  // Worked out before the chain below moves the reason away.
  ErrorCode code = CodeForReason(reason);
  return Error(std::move(text)).WithCode(code).WithReason(std::move(reason));
}

// Null for a status without a row, such as 418; callers then use "Unknown" or a text with the
// number.
const ReasonRow* RowFor(unsigned status) {
  for (const auto& r : kReasons)
    if (r.status == status) return &r;
  return nullptr;
}
}  // namespace

// Several reasons can give one code: Gone and Expired both become kGone. A reason not listed, such
// as TooManyRequests, gives kUnknown, so it can be told apart only by its reason. The match is
// exact, case included.
ErrorCode CodeForReason(std::string_view reason) {
  constexpr struct {
    const char* reason;
    ErrorCode code;
  } kCodes[] = {
      {"BadRequest", ErrorCode::kInvalidArgument},
      {"Invalid", ErrorCode::kInvalidArgument},
      {"MethodNotAllowed", ErrorCode::kInvalidArgument},
      {"NotAcceptable", ErrorCode::kInvalidArgument},
      {"UnsupportedMediaType", ErrorCode::kInvalidArgument},
      {"RequestEntityTooLarge", ErrorCode::kInvalidArgument},
      {"Unauthorized", ErrorCode::kUnauthorized},
      {"Forbidden", ErrorCode::kForbidden},
      {"NotFound", ErrorCode::kNotFound},
      {"AlreadyExists", ErrorCode::kAlreadyExists},
      {"Conflict", ErrorCode::kConflict},
      {"Gone", ErrorCode::kGone},
      {"Expired", ErrorCode::kGone},
      {"Timeout", ErrorCode::kDeadlineExceeded},
      {"ServerTimeout", ErrorCode::kDeadlineExceeded},
  };
  for (const auto& c : kCodes)
    if (reason == c.reason) return c.code;
  return ErrorCode::kUnknown;
}

std::string ReasonForHttpStatus(unsigned status) {
  const ReasonRow* r = RowFor(status);
  return r ? r->reason : "Unknown";
}

// Returns 0 for a reason in neither table, "Unknown" among them; IsApiError relies on that.
unsigned HttpStatusForReason(std::string_view reason) {
  for (const auto& r : kReasons)
    if (reason == r.reason) return r.status;
  for (const auto& r : kExtraReasons)
    if (reason == r.reason) return r.status;
  return 0;
}

// Only the kind decides whether this is a Status. A field that is absent or of the wrong type is
// passed over and keeps its initial value in ApiStatus.
std::optional<ApiStatus> ParseStatus(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const json::value* kind = o.if_contains("kind");
  if (!kind || !kind->is_string() || kind->get_string() != "Status") return std::nullopt;
  ApiStatus s;
  // Boost.JSON holds signed and unsigned integers as different kinds, so both are tried; a code
  // written as a string or a floating-point number is ignored.
  if (auto* v = o.if_contains("code"); v && v->is_int64())
    s.code = static_cast<int>(v->get_int64());
  if (auto* v = o.if_contains("code"); v && v->is_uint64())
    s.code = static_cast<int>(v->get_uint64());
  if (auto* v = o.if_contains("status"); v && v->is_string()) s.status = v->get_string();
  if (auto* v = o.if_contains("reason"); v && v->is_string()) s.reason = v->get_string();
  if (auto* v = o.if_contains("message"); v && v->is_string()) s.message = v->get_string();
  if (auto* v = o.if_contains("details")) s.details = *v;
  return s;
}

std::optional<ApiStatus> ParseStatusBody(std::string_view body) {
  // With the error code overload, malformed or empty input gives no status instead of a syntax
  // exception.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return ParseStatus(v);
}

// Reason and text are filled in separately. Code 404 with neither becomes NotFound with the
// table's text; code 418 becomes Unknown with a text that names 418; a message from the server is
// kept even when its reason was empty.
Error ApiErrorFromStatus(const ApiStatus& s) {
  std::string reason = s.reason;
  if (reason.empty()) reason = ReasonForHttpStatus(static_cast<unsigned>(s.code));
  std::string text = s.message;
  if (text.empty()) {
    const ReasonRow* r = RowFor(static_cast<unsigned>(s.code));
    text = r ? r->text
             : "the server responded with the status code " + std::to_string(s.code) +
                   " but did not return more information";
  }
  return ApiError(std::move(text), std::move(reason));
}

Error ApiErrorFromResponse(unsigned http_status, std::string_view body) {
  if (auto s = ParseStatusBody(body)) {
    // Without this, a Status lacking a code would look up status 0 and lose its reason. A nonzero
    // code in the body wins over the HTTP status.
    if (s->code == 0) s->code = static_cast<int>(http_status);
    return ApiErrorFromStatus(*s);
  }
  const ReasonRow* r = RowFor(http_status);
  std::string text;
  if (r) {
    text = r->text;
    // Only a 500 quotes its body, and at most the first 256 bytes, so a long error page does not
    // fill the message.
    if (http_status == 500 && !body.empty()) {
      std::string_view shown = body.substr(0, 256);
      text = "an error on the server (\"" + std::string(shown) +
             "\") has prevented the request from succeeding";
    }
  } else {
    text = "the server responded with the status code " + std::to_string(http_status) +
           " but did not return more information";
  }
  return ApiError(std::move(text), r ? r->reason : "Unknown");
}

static bool Is(const Error& e, std::string_view reason) { return e.reason() == reason; }
bool IsNotFound(const Error& e) { return Is(e, "NotFound"); }
bool IsAlreadyExists(const Error& e) { return Is(e, "AlreadyExists"); }
bool IsConflict(const Error& e) { return Is(e, "Conflict"); }
bool IsForbidden(const Error& e) { return Is(e, "Forbidden"); }
bool IsUnauthorized(const Error& e) { return Is(e, "Unauthorized"); }
bool IsInvalid(const Error& e) { return Is(e, "Invalid"); }
// Both reasons belong to status 410.
bool IsGone(const Error& e) { return Is(e, "Gone") || Is(e, "Expired"); }
bool IsTooLargeResourceVersion(const Error& e) {
  // A plain time-out has the same reason, so the message wording has to decide; the search is
  // case-sensitive.
  return Is(e, "Timeout") && e.what().find("Too large resource version") != std::string::npos;
}
bool IsTooManyRequests(const Error& e) { return Is(e, "TooManyRequests"); }
bool IsApiError(const Error& e) {
  // "Unknown" needs its own test because no table holds it, yet the functions above assign it to
  // responses they cannot classify. An empty reason means the error was not built from an API
  // response.
  return !e.reason().empty() && (e.reason() == "Unknown" || HttpStatusForReason(e.reason()) != 0);
}

}  // namespace zx::kube
