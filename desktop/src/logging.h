#pragma once

#include <functional>
#include <string_view>

namespace app_lib {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

// Logs through the application's logging facade. Until the setup hook installs the
// forwarder, records are written to standard error in the log line format.
void Log(Level level, std::string_view target, std::string_view message);

using LogForwarder = std::function<void(Level, std::string_view target, std::string_view message)>;
// Installed once by the setup hook, after the log targets are attached.
void SetLogForwarder(LogForwarder forwarder);

}  // namespace app_lib
