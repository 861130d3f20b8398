#pragma once

// Moving bytes from one socket to another through a kernel pipe, so that they are never copied
// into user space (splice(2) on Linux). A relay asks for a SplicePipe once per body and falls back
// to reading and writing when it gets none.

#include <cstddef>
#include <optional>

namespace zx {

// What one splice call did: `bytes` moved, or an errno in `error` (EAGAIN: wait until the socket
// is ready and call again). Neither: the input is at its end.
struct SpliceResult {
  std::size_t bytes = 0;
  int error = 0;
};

class SplicePipe {
 public:
  // A pipe of `capacity` bytes (the system's default size when it refuses more). None on systems
  // without splice, and while SIGPIPE is not ignored: a splice into a socket cannot hold that
  // signal back, and a peer that went away would end the process.
  static std::optional<SplicePipe> Create(std::size_t capacity = 256 * 1024);
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  std::size_t capacity() const { return capacity_; }

 private:
  SplicePipe(int read_fd, int write_fd, std::size_t capacity);
  void Close();
  int fds_[2] = {-1, -1};
  std::size_t capacity_ = 0;
};

// One non-blocking splice of at most `max` bytes from `from` to `to`, one of which is a pipe.
SpliceResult SpliceSome(int from, int to, std::size_t max);

}  // namespace zx
