#pragma once

#include <iosfwd>
#include <string_view>

namespace zx {

// Every machine-readable error code of the project, defined once. Callers branch on these,
// never on an error's text. Each line is ZX_ERROR_CODE(Name, "name"): the enumerator is
// ErrorCode::kName and ErrorCodeName() gives "name" for logs and test output.
//
// A Kubernetes API error keeps the server's Status reason ("NotFound", "Expired", ...) in
// Error::reason(); its code is the nearest entry below (see zx::kube::ApiErrorFromStatus).
#define ZX_ERROR_CODES(ZX_ERROR_CODE)                                                          \
  /* No code: a failure known only by its text. */                                            \
  ZX_ERROR_CODE(None, "none")                                                                 \
  /* The operation was cancelled by its caller (or its owner stopped). */                      \
  ZX_ERROR_CODE(Cancelled, "cancelled")                                                       \
  /* The peer or the stream ended in an orderly way; nothing more will come. */               \
  ZX_ERROR_CODE(Closed, "closed")                                                             \
  /* A time limit passed before the operation ended. */                                       \
  ZX_ERROR_CODE(DeadlineExceeded, "deadline exceeded")                                        \
  /* A named thing (file, record, resource, route) does not exist. */                         \
  ZX_ERROR_CODE(NotFound, "not found")                                                        \
  /* A create found the thing already there. */                                               \
  ZX_ERROR_CODE(AlreadyExists, "already exists")                                              \
  /* The input failed validation: a request body, a path segment, a document. */             \
  ZX_ERROR_CODE(InvalidArgument, "invalid argument")                                          \
  /* A path names something other than a regular file (a folder, a FIFO, a device). */        \
  ZX_ERROR_CODE(NotRegularFile, "not a regular file")                                         \
  /* The input is larger than its limit. */                                                   \
  ZX_ERROR_CODE(TooLarge, "too large")                                                        \
  /* Credentials are missing or were refused. */                                              \
  ZX_ERROR_CODE(Unauthorized, "unauthorized")                                                 \
  /* The caller is known but may not do this. */                                              \
  ZX_ERROR_CODE(Forbidden, "forbidden")                                                       \
  /* A write collided with the current state of the record. */                                \
  ZX_ERROR_CODE(Conflict, "conflict")                                                         \
  /* The position asked for (a resourceVersion) is too old; start again from a fresh list. */ \
  ZX_ERROR_CODE(Gone, "gone")                                                                 \
  /* The credentials for a peer could not be obtained (a failing exec plugin, a bad file). */ \
  ZX_ERROR_CODE(Credentials, "credentials")                                                   \
  /* An operating-system or socket call failed. */                                            \
  ZX_ERROR_CODE(Io, "i/o")                                                                    \
  /* The address to listen on is taken. */                                                    \
  ZX_ERROR_CODE(AddressInUse, "address in use")                                               \
  /* The call was made in the wrong state of its object (a reply already started). */         \
  ZX_ERROR_CODE(State, "state")                                                               \
  /* A peer answered with an error this table has no better entry for. */                     \
  ZX_ERROR_CODE(Unknown, "unknown")

enum class ErrorCode {
#define ZX_ERROR_ENUMERATOR(name, text) k##name,
  ZX_ERROR_CODES(ZX_ERROR_ENUMERATOR)
#undef ZX_ERROR_ENUMERATOR
};

// The lower-case name of a code, as listed above.
std::string_view ErrorCodeName(ErrorCode code);

// The code for an errno value: ENOENT is kNotFound, EADDRINUSE kAddressInUse, ETIMEDOUT
// kDeadlineExceeded, EACCES and EPERM kForbidden, EEXIST kAlreadyExists, EINVAL
// kInvalidArgument, ECANCELED kCancelled; any other value is kIo.
ErrorCode ErrorCodeForErrno(int err);

// Prints ErrorCodeName(code), so that test failures show the name.
std::ostream& operator<<(std::ostream& out, ErrorCode code);

}  // namespace zx
