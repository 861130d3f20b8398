#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capped_log_file.h"
#include "zx/app/log.h"
#include "zx/base/result.h"

namespace app_lib {

// The desktop's own log file holds more than this at start: it is begun afresh.
inline constexpr std::uint64_t kReplaceLogAbove = 40000;

// The desktop's own log file: appended to, created private to the user (0600) together
// with its folder (0700), and capped as a CappedLogFile.
class FileLogTarget : public zx::app::LogTarget {
 public:
  static zx::Result<std::unique_ptr<FileLogTarget>> Open(const std::string& path,
                                                         std::uint64_t replace_above);
  void Write(const zx::app::LogRecord& record, const std::string& line) override;

 private:
  explicit FileLogTarget(std::unique_ptr<CappedLogFile> file) : file_(std::move(file)) {}
  std::unique_ptr<CappedLogFile> file_;
};

}  // namespace app_lib
