#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "zx/base/error_code.h"

namespace zx {

// An expected failure: a text and an optional cause, printed as "text: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The own text, without the cause.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The whole chain, joined as "step: cause: cause".
  std::string what() const;

  // Wraps this error under a step text: Error("failed to x").Wrap(e) reads "failed to x: <e>".
  Error Wrap(std::string step) const& { return Error(std::move(step), *this); }

  // The machine-readable code callers branch on (kNone when none was set).
  ErrorCode code() const { return code_; }
  Error& WithCode(ErrorCode code) & {
    code_ = code;
    return *this;
  }
  Error&& WithCode(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }

  // The errno value behind an operating-system failure (0 when none); the code is the one
  // ErrorCodeForErrno gives for it.
  int sys_errno() const { return errno_; }
  Error& WithErrno(int err) & {
    errno_ = err;
    code_ = ErrorCodeForErrno(err);
    return *this;
  }
  Error&& WithErrno(int err) && {
    WithErrno(err);
    return std::move(*this);
  }

  // The Status reason of a Kubernetes API error ("NotFound", "Expired", ...), empty for every
  // other error.
  const std::string& reason() const { return reason_; }
  Error& WithReason(std::string reason) & {
    reason_ = std::move(reason);
    return *this;
  }
  Error&& WithReason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }

  // Copies the code, errno and reason of another error (used when a step wraps a failure
  // under a new text and its callers still branch on the original code).
  Error& WithCodeOf(const Error& other) & {
    code_ = other.code_;
    errno_ = other.errno_;
    reason_ = other.reason_;
    return *this;
  }
  Error&& WithCodeOf(const Error& other) && {
    WithCodeOf(other);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorCode code_ = ErrorCode::kNone;
  int errno_ = 0;
  std::string reason_;
};

// Result<T>: a value or an Error. Result<void> carries only success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    Check();
    return std::get<0>(data_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(data_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    if (ok()) throw std::logic_error("Result::error() on a value");
    return std::get<1>(data_);
  }

 private:
  void Check() const {
    if (!ok()) throw std::logic_error("Result::value() on an error: " + std::get<1>(data_).what());
  }
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) throw std::logic_error("Result::error() on success");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace zx
