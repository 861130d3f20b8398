#include <gtest/gtest.h>

#include <map>

#include "zx/base/result.h"
#include "zx/http/response.h"

namespace zx::http {
namespace {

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
#define ZX_COUNT_CODE(name, text) ++listed;
  ZX_ERROR_CODES(ZX_COUNT_CODE)
#undef ZX_COUNT_CODE
  EXPECT_EQ(expected.size(), listed) << "a code lacks its row";
  for (const auto& [code, status] : expected) EXPECT_EQ(StatusFor(code), status) << code;
}

}  // namespace
}  // namespace zx::http
