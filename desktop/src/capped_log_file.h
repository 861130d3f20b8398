#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zx/base/result.h"

namespace app_lib {

// The most a log file of the app holds (its own and its companions'): one old file is kept.
inline constexpr std::uint64_t kLogFileCap = 10 * 1024 * 1024;

// A log file of at most `cap` bytes, private to the user (0600): a write that would take it
// past the cap first moves it to "<path>.1", replacing the older one, and begins it afresh.
// Writes from several threads are whole and in turn.
class CappedLogFile {
 public:
  // Appends to the file, or empties it first with `empty_first`.
  static zx::Result<std::unique_ptr<CappedLogFile>> Open(const std::string& path, bool empty_first,
                                                         std::uint64_t cap = kLogFileCap);
  ~CappedLogFile();
  CappedLogFile(const CappedLogFile&) = delete;
  CappedLogFile& operator=(const CappedLogFile&) = delete;

  void Write(std::string_view bytes);

 private:
  CappedLogFile(std::string path, int fd, std::uint64_t size, std::uint64_t cap)
      : path_(std::move(path)), cap_(cap), fd_(fd), size_(size) {}

  const std::string path_;
  const std::uint64_t cap_;
  std::mutex mu_;
  int fd_;              // guarded by mu_
  std::uint64_t size_;  // guarded by mu_
};

}  // namespace app_lib
