/*
 * Checks how a response status and body become a typed error with a reason, code and text. A table
 * runs full Status objects, partial ones and bodies that are no Status at all through
 * ApiErrorFromResponse, and the predicates are then tried on its results. A second test covers the
 * parsing of Status bodies alone.
 */
#include "zx/kube/api_error.h"

#include <gtest/gtest.h>

namespace zx::kube {
namespace {

// A reason, message or code in a Status body takes precedence: the "Expired" body arrives with
// status 200 and still gives kGone. Where the body lacks them, as in the bare 403, reason and text
// are derived from the status; the 500 case also quotes its plain body.
TEST(ApiError, StatusBodiesAndBareStatusesBecomeTypedErrors) {
  struct Case {
    unsigned status;
    const char* body;
    const char* reason;
    ErrorCode code;
    const char* text;
  } cases[] = {
      {404,
       R"j({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"x\" not found","reason":"NotFound","code":404})j",
       "NotFound", ErrorCode::kNotFound, "pods \"x\" not found"},
      {409,
       R"j({"kind":"Status","status":"Failure","message":"pods \"x\" already exists","reason":"AlreadyExists","code":409})j",
       "AlreadyExists", ErrorCode::kAlreadyExists, "pods \"x\" already exists"},
      {409,
       R"j({"kind":"Status","reason":"Conflict","message":"the object has been modified","code":409})j",
       "Conflict", ErrorCode::kConflict, "the object has been modified"},
      {200,
       R"j({"kind":"Status","reason":"Expired","message":"too old resource version: 1 (5)","code":410})j",
       "Expired", ErrorCode::kGone, "too old resource version: 1 (5)"},
      {403, R"j({"kind":"Status","code":403})j", "Forbidden", ErrorCode::kForbidden,
       "the server does not allow access to the requested resource"},
      {401, "", "Unauthorized", ErrorCode::kUnauthorized,
       "the server has asked for the client to provide credentials"},
      {404, "<html>not found</html>", "NotFound", ErrorCode::kNotFound,
       "the server could not find the requested resource"},
      {500, "boom", "InternalError", ErrorCode::kUnknown,
       "an error on the server (\"boom\") has prevented the request from succeeding"},
      {418, "", "Unknown", ErrorCode::kUnknown,
       "the server responded with the status code 418 but did not return more information"},
      {422,
       R"j({"kind":"Status","reason":"Invalid","message":"Pod \"x\" is invalid: spec: Required value","code":422})j",
       "Invalid", ErrorCode::kInvalidArgument, "Pod \"x\" is invalid: spec: Required value"},
  };
  for (const auto& c : cases) {
    Error e = ApiErrorFromResponse(c.status, c.body);
    EXPECT_EQ(e.reason(), c.reason) << c.body;
    EXPECT_EQ(e.code(), c.code) << c.body;
    EXPECT_EQ(e.what(), c.text);
    EXPECT_TRUE(IsApiError(e));
  }
  EXPECT_TRUE(IsGone(ApiErrorFromResponse(410, "")));
  // Index 3 is the "Expired" case, so reordering the table would break this line.
  EXPECT_TRUE(IsGone(ApiErrorFromResponse(200, cases[3].body)));
  EXPECT_TRUE(IsNotFound(ApiErrorFromResponse(404, "")));
  EXPECT_TRUE(IsConflict(ApiErrorFromResponse(409, "")));
  // An Error made directly from text, such as a connection failure, must not pass for an answer
  // from the server.
  EXPECT_FALSE(IsApiError(Error("dial tcp: connection refused")));
}

// The kind decides, not the outcome: a "Success" Status is parsed as well, while a Pod or text
// that is not JSON gives no value.
TEST(ApiError, ParseStatusIgnoresOtherObjects) {
  EXPECT_FALSE(ParseStatusBody(R"j({"kind":"Pod"})j").has_value());
  EXPECT_FALSE(ParseStatusBody("not json").has_value());
  auto s = ParseStatusBody(
      R"j({"kind":"Status","status":"Success","code":200,"details":{"name":"x"}})j");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->status, "Success");
  EXPECT_EQ(s->details.at("name").as_string(), "x");
}

}  // namespace
}  // namespace zx::kube
