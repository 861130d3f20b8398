#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Holds back repeats of one line, so that a failure met on every request cannot fill the disk.
// Lines are identical when they have the same level, fields, source, line, error and message;
// of identical lines at most `burst` pass per `interval`, counted from the first. The line that
// passes after some were held back carries the field "suppressed" with their count, as text
// like every field. A held-back run whose line does not come again is reported by one such
// line (the held-back line itself) at the first call after its interval, or by Flush.
class RateLimitedWriter {
 public:
  struct Options {
    std::chrono::milliseconds interval{1000};
    std::size_t burst = 20;
    // Distinct lines followed at once; beyond it new lines pass unlimited.
    std::size_t max_tracked = 4096;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `out` writes one line; it is called without the writer's lock held.
  RateLimitedWriter(Options options, LogFunc out, Clock clock = std::chrono::steady_clock::now);

  void operator()(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
                  const SourceLocation& where);
  // Reports every held-back run at once, whatever its interval.
  void Flush();

 private:
  struct Held {
    unsigned level;
    Fields fields;
    LogError err;
    std::string msg;
    SourceLocation where;
    std::chrono::steady_clock::time_point start;  // of the current interval
    std::size_t passed = 0;                       // in the current interval
    std::uint64_t suppressed = 0;                 // since the last line that passed
  };
  void Write(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
             const SourceLocation& where, std::uint64_t suppressed) const;
  // Takes out the runs whose interval ended by `now` (all with `all`); those with lines held
  // back go to `due`.
  void Sweep(std::chrono::steady_clock::time_point now, bool all, std::vector<Held>& due);

  Options options_;
  LogFunc out_;
  Clock clock_;
  std::mutex mu_;                                // guards lines_ and next_sweep_
  std::unordered_map<std::string, Held> lines_;  // by the line's text without its time
  std::chrono::steady_clock::time_point next_sweep_{};
};

// Reports what the default writer and LogEverySecond have held back (at the service's stop).
void FlushLog();

// Log for a line that outside input can repeat without end (a refused request): of identical
// lines at most one a second is written, the next one after a held-back run carrying their count
// ("suppressed"), as RateLimitedWriter does.
void LogEverySecond(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
                    const SourceLocation& where = SourceLocation::current());

// Writes one line through the current LogFunc. The caller's file and line are taken here.
void Log(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
         const SourceLocation& where = SourceLocation::current());

// Replaces the writer as a whole (tests capture lines this way). Not thread-safe against
// concurrent Log calls: call it before other threads log. The default writer writes to
// standard error through a RateLimitedWriter with its default options.
void SetLogFunc(LogFunc f);

// Builds the line the default writer writes, including the final line break. Members come in
// the order level, fields, source, line, error, time, message. A field named like one of the
// line's own members ("level", "time", "message", "source", "line", "error") is written as
// "field" and its name with the first letter raised ("fieldSource"), so no key repeats.
std::string FormatLine(unsigned level, const Fields& fields, const LogError& err,
                       std::string_view msg, const SourceLocation& where, std::time_t now);

}  // namespace zephranox::logger
