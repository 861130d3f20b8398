/*
 * Turns each log call into one formatted line and hands it to the attached targets: standard
 * output, an appended file or an event for web pages. One process-wide logger holds the formatter
 * and the targets. Its mutex is held while a line is formatted and written, so lines from
 * different threads do not mix, and a slow target delays the other callers. While no targets are
 * attached, records are dropped.
 */
#include "zx/app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <boost/json.hpp>

#include "zx/app/handle.h"

namespace zx::app {

namespace {

struct Logger {
  std::mutex mutex;
  LogFormatter formatter;                           // guarded by mutex
  std::vector<std::unique_ptr<LogTarget>> targets;  // guarded by mutex
};

// Never destroyed: records may arrive from threads still running while the process ends.
Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

// Set while this thread is inside Log. Being per thread, it does not drop other threads' records;
// those wait for the mutex.
thread_local bool in_log = false;

class StdoutTarget : public LogTarget {
 public:
  void Write(const LogRecord&, const std::string& line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

class FileTarget : public LogTarget {
 public:
  explicit FileTarget(int fd) : fd_(fd) {}
  ~FileTarget() override { ::close(fd_); }
  void Write(const LogRecord&, const std::string& line) override {
    std::string out = line + "\n";
    const char* p = out.data();
    std::size_t left = out.size();
    // Carries on after a short write: if 40 of 100 bytes went out, p moves 40 further and 60 are
    // left.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, never the process
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

class WebViewTarget : public LogTarget {
 public:
  WebViewTarget(AppHandle app, std::string event)
      : app_(std::move(app)), event_(std::move(event)) {}
  void Write(const LogRecord& record, const std::string& line) override {
    // Levels as pages know them: 1 trace .. 5 error.
    int level = 6 - static_cast<int>(record.level);
    // Runs inside Log with its mutex held, so whatever Emit logs on this thread is dropped instead
    // of coming back here.
    app_.Emit(event_, boost::json::object{{"message", line}, {"level", level}});
  }

 private:
  AppHandle app_;
  std::string event_;
};

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "INFO";
}

std::string DefaultLogFormat(const LogRecord& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line += "[";
  line += record.target;
  line += "][";
  line += LogLevelName(record.level);
  line += "] ";
  line += record.message;
  return line;
}

std::unique_ptr<LogTarget> MakeStdoutLogTarget() { return std::make_unique<StdoutTarget>(); }

Result<std::unique_ptr<LogTarget>> MakeFileLogTarget(const std::string& path,
                                                     std::uint64_t replace_above_bytes) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // A bare file name has no parent, which leaves ec clear; a folder that already exists is no
  // error either.
  if (ec) return Error("failed to create log folder " + parent.string() + ": " + ec.message());
  struct stat st {};
  // Zero turns replacement off. The size is checked only here, at opening, and strictly: with a
  // limit of 1000, a file of 1000 bytes is kept and one of 1001 is removed. A process that still
  // has the removed file open goes on writing to that one, not to the new file.
  if (replace_above_bytes > 0 && ::stat(path.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > replace_above_bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error("failed to replace log file " + path + ": " + std::strerror(errno));
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error("failed to open log file " + path + ": " + std::strerror(errno));
  return std::unique_ptr<LogTarget>(std::make_unique<FileTarget>(fd));
}

std::unique_ptr<LogTarget> MakeWebViewLogTarget(const AppHandle& app, std::string event_name) {
  return std::make_unique<WebViewTarget>(app, std::move(event_name));
}

void AttachLogging(LogFormatter formatter, std::vector<std::unique_ptr<LogTarget>> targets) {
  auto& logger = TheLogger();
  std::vector<std::unique_ptr<LogTarget>> old;
  {
    std::lock_guard lock(logger.mutex);
    logger.formatter = formatter ? std::move(formatter) : LogFormatter(DefaultLogFormat);
    old.swap(logger.targets);
    logger.targets = std::move(targets);
  }
}

void DetachLogging() {
  auto& logger = TheLogger();
  // Declared before the lock and so destroyed after it: the old targets go with the mutex already
  // free, and a destructor that logs does not deadlock.
  std::vector<std::unique_ptr<LogTarget>> old;
  std::lock_guard lock(logger.mutex);
  old.swap(logger.targets);
}

void Log(LogLevel level, std::string_view target, std::string_view message) {
  if (in_log) return;  // a target that logs would deadlock; its records are dropped
  in_log = true;
  try {
    auto& logger = TheLogger();
    LogRecord record{level, std::string(target), std::string(message),
                     std::chrono::system_clock::now()};
    std::lock_guard lock(logger.mutex);
    if (!logger.targets.empty()) {
      // Formatted once for all targets. If the formatter or a target throws, the targets after it
      // miss this record.
      std::string line = logger.formatter(record);
      for (auto& t : logger.targets) t->Write(record, line);
    }
  } catch (...) {
    // Logging never throws into its caller.
  }
  // Reached after a caught exception too; otherwise this thread would never log again.
  in_log = false;
}

}  // namespace zx::app
