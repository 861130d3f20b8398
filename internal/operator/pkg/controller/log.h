#pragma once

#include <string>

#include "pkg/utils/text_forms.h"

namespace zephranox::controller {

// The watcher's lines on the process logger: "[level] message", with the controller's fields
// before the message where it has them.
inline void WatcherLog(const std::string& level, const std::string& message) {
  utils::ProcessLog("[" + level + "] " + message);
}

}  // namespace zephranox::controller
