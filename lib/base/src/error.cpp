/*
 * Turns errors into text and errno values into error codes, so that a caller can print a whole
 * chain of causes and branch on a code.
 */
#include <cerrno>
#include <ostream>

#include "zx/base/result.h"

namespace zx {

std::string Error::what() const {
  std::string out = message_;
  // An empty message adds no separator: "open", "" and "denied" give "open: denied".
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!out.empty() && !c->message_.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
// ZX_ERROR_CODES expands this for its listed codes, so a code added there gets its text here too.
#define ZX_ERROR_NAME(name, text) \
  case ErrorCode::k##name:        \
    return text;
    ZX_ERROR_CODES(ZX_ERROR_NAME)
#undef ZX_ERROR_NAME
  }
  return "unknown";
}

ErrorCode ErrorCodeForErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorCode::kNotFound;
    case EADDRINUSE:
      return ErrorCode::kAddressInUse;
    case ETIMEDOUT:
      return ErrorCode::kDeadlineExceeded;
    case EACCES:
    case EPERM:
      return ErrorCode::kForbidden;
    case EEXIST:
      return ErrorCode::kAlreadyExists;
    case EINVAL:
      return ErrorCode::kInvalidArgument;
    case ECANCELED:
      return ErrorCode::kCancelled;
    // An errno not listed above, 0 included, becomes kIo.
    default:
      return ErrorCode::kIo;
  }
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) { return out << ErrorCodeName(code); }

}  // namespace zx
