/*
 * Passes messages to the installed forwarder, or prints them to standard error with a UTC time
 * while there is none.
 */
#include "logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace app_lib {
namespace {

std::mutex forwarder_mu;
std::shared_ptr<const LogForwarder> forwarder;  // guarded by forwarder_mu

const char* LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "INFO";
}

}  // namespace

void Log(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogForwarder> f;
  {
    // Only the pointer is copied under the lock: the forwarder may then log or be replaced without
    // deadlock, and the copy keeps it alive through the call.
    std::lock_guard lock(forwarder_mu);
    f = forwarder;
  }
  if (f) {
    (*f)(level, target, message);
    return;
  }
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  // A string_view need not end in a null byte, so the precision bounds what is printed.
  std::fprintf(stderr, "%s[%.*s][%s] %.*s\n", stamp, static_cast<int>(target.size()), target.data(),
               LevelName(level), static_cast<int>(message.size()), message.data());
}

void SetLogForwarder(LogForwarder f) {
  auto p = std::make_shared<const LogForwarder>(std::move(f));
  std::lock_guard lock(forwarder_mu);
  forwarder = std::move(p);
}

}  // namespace app_lib
