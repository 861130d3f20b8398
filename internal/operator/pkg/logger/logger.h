#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "zx/base/result.h"

// The service's structured logging: one JSON line per event on standard error.
namespace zephranox::logger {

inline constexpr unsigned LevelInfo = 0;
inline constexpr unsigned LevelWarn = 1;
inline constexpr unsigned LevelError = 2;

using Fields = std::map<std::string, std::string>;

// The error member of a log line, by kind: nothing, a list of errors (an absent element is
// null), an integer, a text, an error value, or any other value written as JSON.
class LogError {
 public:
  LogError() = default;
  LogError(std::nullptr_t) {}
  LogError(zx::Error e) : value_(std::move(e)) {}
  LogError(std::vector<std::optional<zx::Error>> list) : value_(std::move(list)) {}
  LogError(int n) : value_(static_cast<std::int64_t>(n)) {}
  LogError(std::int64_t n) : value_(n) {}
  LogError(std::string text) : value_(std::move(text)) {}
  LogError(const char* text) : value_(std::string(text)) {}
  LogError(boost::json::value v) : value_(std::move(v)) {}

  bool empty() const { return value_.index() == 0; }
  // Appends `"error":...` (no separator) to out.
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::monostate, zx::Error, std::vector<std::optional<zx::Error>>, std::int64_t,
               std::string, boost::json::value>
      value_;
};

// Where a log call was made. Clang 14 with libstdc++ 12 gives an empty <source_location>
// (its current() needs a compiler built-in that clang gained later), so the logger carries its
// own, filled from the built-ins both compilers have. As a default argument, current() gives
// the place of the call that left the argument out.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

using LogFunc = std::function<void(unsigned level, const Fields& fields, const LogError& err,
                                   std::string_view msg, const SourceLocation& where)>;

// Writes one line through the current LogFunc. The caller's file and line are taken here.
void Log(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
         const SourceLocation& where = SourceLocation::current());

// Replaces the writer as a whole (tests capture lines this way). Not thread-safe against
// concurrent Log calls: call it before other threads log.
void SetLogFunc(LogFunc f);

// Builds the line the default writer writes, including the final line break. Members come in
// the order level, fields, source, line, error, time, message. A field named like one of the
// line's own members ("level", "time", "message", "source", "line", "error") is written as
// "field" and its name with the first letter raised ("fieldSource"), so no key repeats.
std::string FormatLine(unsigned level, const Fields& fields, const LogError& err,
                       std::string_view msg, const SourceLocation& where, std::time_t now);

}  // namespace zephranox::logger
