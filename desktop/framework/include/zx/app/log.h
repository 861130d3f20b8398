#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

namespace zx::app {

class AppHandle;

enum class LogLevel { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view LogLevelName(LogLevel level);

struct LogRecord {
  LogLevel level = LogLevel::kInfo;
  std::string target;  // the module path, for example "app_lib::terminal"
  std::string message;
  std::chrono::system_clock::time_point time;
};

// Turns a record into one line, without the trailing newline. The application sets its own;
// the default is "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC.
using LogFormatter = std::function<std::string(const LogRecord&)>;
std::string DefaultLogFormat(const LogRecord& record);

// A sink for formatted lines. Write is called under the logger's lock, from any thread.
class LogTarget {
 public:
  virtual ~LogTarget() = default;
  virtual void Write(const LogRecord& record, const std::string& line) = 0;
};

// Standard output, one line per record, flushed.
std::unique_ptr<LogTarget> MakeStdoutLogTarget();

// A file opened for appending, created with mode 0666 (before the umask) when missing. When the
// file already holds more than `replace_above_bytes` bytes, it is deleted and begun anew
// (0 = never). The folder is created when missing.
Result<std::unique_ptr<LogTarget>> MakeFileLogTarget(const std::string& path,
                                                     std::uint64_t replace_above_bytes = 0);

// The application's own pages: each record is emitted as the event `event_name` with the
// payload {"message": <line>, "level": <1 trace .. 5 error>}.
std::unique_ptr<LogTarget> MakeWebViewLogTarget(const AppHandle& app, std::string event_name);

// Attaches targets and the formatter; replaces the ones attached before. Records logged before
// anything is attached are dropped. Thread-safe; every record reaches every target (no filter).
void AttachLogging(LogFormatter formatter, std::vector<std::unique_ptr<LogTarget>> targets);
// Detaches every target (used at exit and by tests).
void DetachLogging();

// Logs one record. Thread-safe; never throws.
void Log(LogLevel level, std::string_view target, std::string_view message);
inline void LogError(std::string_view target, std::string_view m) {
  Log(LogLevel::kError, target, m);
}
inline void LogWarn(std::string_view target, std::string_view m) {
  Log(LogLevel::kWarn, target, m);
}
inline void LogInfo(std::string_view target, std::string_view m) {
  Log(LogLevel::kInfo, target, m);
}
inline void LogDebug(std::string_view target, std::string_view m) {
  Log(LogLevel::kDebug, target, m);
}
inline void LogTrace(std::string_view target, std::string_view m) {
  Log(LogLevel::kTrace, target, m);
}

// The target of the framework's own records.
inline constexpr std::string_view kFrameworkLogTarget = "zx_app";

}  // namespace zx::app
