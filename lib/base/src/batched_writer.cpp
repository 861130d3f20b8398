#include "zx/base/batched_writer.h"

#include "zx/base/write_all.h"

namespace zx {

BatchedWriter::BatchedWriter(int fd, std::size_t max_pending)
    : fd_(fd), max_pending_(max_pending), thread_([this] { Run(); }) {}

BatchedWriter::~BatchedWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BatchedWriter::Write(std::string_view text) {
  if (text.empty()) return;
  bool wake = false;
  {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return pending_.size() < max_pending_; });
    pending_.append(text);
    queued_ += text.size();
    // Only a writer that sleeps needs waking; a busy one takes this with its next batch.
    if (idle_) {
      idle_ = false;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

void BatchedWriter::Flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = queued_;
  written_.wait(lk, [&] { return written_bytes_ >= target; });
}

void BatchedWriter::Run() {
  std::string batch;
  std::unique_lock lk(mu_);
  while (true) {
    if (pending_.empty()) {
      if (stop_) return;
      idle_ = true;
      wake_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      idle_ = false;
      continue;
    }
    batch.clear();
    batch.swap(pending_);
    lk.unlock();
    room_.notify_all();
    // A closed or broken descriptor takes nothing more: the rest goes nowhere, as it would
    // have from a direct write.
    WriteAll(fd_, batch);
    lk.lock();
    written_bytes_ += batch.size();
    written_.notify_all();
  }
}

}  // namespace zx
