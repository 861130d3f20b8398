/*
 * Checks the text that JSON replies are written as and the HTTP status chosen for each error code,
 * calling the functions directly without a server.
 */
#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "zx/base/result.h"
#include "zx/http/response.h"

namespace zx::http {
namespace {

TEST(JsonReplyTest, CompactSortedAndContentType) {
  // Sorting goes by byte value, so "Mid" comes before "alpha". It also reaches the object inside
  // the array, while the array's elements keep their places.
  boost::json::value v = boost::json::parse(
      R"({"zeta":1,"alpha":{"y":[true,null,{"b":2,"a":1}],"x":"s"},"Mid":-3,"mid":2.5})");
  Response r = JsonReply(201, v);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"Mid":-3,"alpha":{"x":"s","y":[true,null,{"a":1,"b":2}]},"mid":2.5,"zeta":1})");

  // A record-like reply keeps its member order.
  boost::json::object status;
  status["in_cluster"] = false;
  status["port"] = 4688;
  status["status"] = "running";
  status["version"] = "1.0.0";
  // Added last and expected last; sorting would move "a" to the front.
  status["a"] = 1;
  EXPECT_EQ(JsonReplyOrdered(200, status).body,
            R"({"in_cluster":false,"port":4688,"status":"running","version":"1.0.0","a":1})");
}

// Every error code has one row here: a code added to the list without a decision about its
// HTTP status fails this test.
TEST(StatusForTest, EveryErrorCodeHasItsStatus) {
  const std::map<ErrorCode, int> expected = {
      {ErrorCode::kNone, 500},
      {ErrorCode::kCancelled, 500},
      {ErrorCode::kClosed, 500},
      {ErrorCode::kDeadlineExceeded, 504},
      {ErrorCode::kNotFound, 404},
      {ErrorCode::kAlreadyExists, 409},
      {ErrorCode::kInvalidArgument, 400},
      {ErrorCode::kNotRegularFile, 400},
      {ErrorCode::kTooLarge, 413},
      {ErrorCode::kUnauthorized, 401},
      {ErrorCode::kForbidden, 403},
      {ErrorCode::kConflict, 409},
      {ErrorCode::kGone, 410},
      {ErrorCode::kCredentials, 500},
      {ErrorCode::kIo, 500},
      {ErrorCode::kAddressInUse, 500},
      {ErrorCode::kState, 500},
      {ErrorCode::kUnknown, 500},
  };
  std::size_t listed = 0;
// The list macro applies its argument to each entry, so the expansion is a row of ++listed and the
// sum is the number of codes. The loop below walks just the table and could not notice a missing
// row.
#define ZX_COUNT_CODE(name, text) ++listed;
  ZX_ERROR_CODES(ZX_COUNT_CODE)
#undef ZX_COUNT_CODE
  EXPECT_EQ(expected.size(), listed) << "a code lacks its row";
  for (const auto& [code, status] : expected) EXPECT_EQ(StatusFor(code), status) << code;
}

}  // namespace
}  // namespace zx::http
