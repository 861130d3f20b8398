#pragma once

// Text for one file descriptor, written by a thread of its own. A burst of lines from many
// threads then becomes a few large writes, in place of one system call (and one turn at the
// file's lock) per line on the threads that made them. Lines are never split or interleaved,
// and nothing is dropped: a writer that falls behind makes its callers wait.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zx {

class BatchedWriter {
 public:
  // Callers wait while more than `max_pending` bytes are waiting to be written.
  explicit BatchedWriter(int fd, std::size_t max_pending = 4 << 20);
  // Writes whatever is still waiting.
  ~BatchedWriter();
  BatchedWriter(const BatchedWriter&) = delete;
  BatchedWriter& operator=(const BatchedWriter&) = delete;

  // Queues `text` whole. It is written as soon as the writer's thread is free, at once when the
  // writer is idle.
  void Write(std::string_view text);
  // Returns once everything queued before the call has been handed to the descriptor.
  void Flush();

 private:
  void Run();

  const int fd_;
  const std::size_t max_pending_;
  std::mutex mu_;
  std::condition_variable wake_, room_, written_;
  std::string pending_;
  std::uint64_t queued_ = 0;         // bytes queued since the start
  std::uint64_t written_bytes_ = 0;  // of those, bytes handed to the descriptor
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zx
