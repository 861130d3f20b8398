#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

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

  // A machine-readable tag for callers that must tell errors apart (for example "NotFound").
  const std::string& code() const { return code_; }
  Error& WithCode(std::string code) & {
    code_ = std::move(code);
    return *this;
  }
  Error&& WithCode(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string code_;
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
