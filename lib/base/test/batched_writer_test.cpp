#include "zx/base/batched_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything that comes out of a pipe's read end until it closes, read on a thread of its own
// once `go` is set.
class PipeReader {
 public:
  PipeReader() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    thread_ = std::thread([this] {
      while (!go_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      char buf[4096];
      for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;)
        text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~PipeReader() {
    CloseWriteEnd();
    go_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(read_);
  }
  int fd() const { return write_; }
  void Go() { go_ = true; }
  std::string Finish() {
    CloseWriteEnd();
    go_ = true;
    thread_.join();
    return text_;
  }

 private:
  void CloseWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  int read_ = -1, write_ = -1;
  std::atomic<bool> go_{false};
  std::string text_;
  std::thread thread_;
};

std::string Line(int thread, int i) {
  // Lengths vary so that lines straddle the writer's batches in every way.
  return "t" + std::to_string(thread) + " n" + std::to_string(i) + " " +
         std::string(static_cast<size_t>(i % 97), 'x') + "\n";
}

// Every line arrives whole, once, and each thread's lines in the order it wrote them.
void ExpectAllLines(const std::string& text, int threads, int lines) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  std::istringstream in(text);
  int total = 0;
  for (std::string line; std::getline(in, line); ++total) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
    ASSERT_EQ(line + "\n", Line(t, i));
    ++next[static_cast<size_t>(t)];
  }
  EXPECT_EQ(total, threads * lines);
}

TEST(BatchedWriterTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 8, kLines = 3000;
  PipeReader reader;
  reader.Go();
  {
    zx::BatchedWriter writer(reader.fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) writer.Write(Line(t, i));
      });
    for (auto& th : threads) th.join();
    writer.Flush();
  }
  ExpectAllLines(reader.Finish(), kThreads, kLines);
}

TEST(BatchedWriterTest, AWriterThatFallsBehindHoldsItsCallersAndLosesNothing) {
  // Nothing reads the pipe at first: once its buffer and the small queue are full, Write waits.
  constexpr int kLines = 20000;  // about 1.4 MB, far beyond the pipe's buffer
  PipeReader reader;
  std::atomic<int> written{0};
  {
    zx::BatchedWriter writer(reader.fd(), 4096);
    std::thread producer([&] {
      for (int i = 0; i < kLines; ++i, ++written) writer.Write(Line(0, i));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(written.load(), kLines);
    reader.Go();
    producer.join();
  }
  ExpectAllLines(reader.Finish(), 1, kLines);
}

TEST(BatchedWriterTest, WhatIsStillQueuedIsWrittenWhenTheWriterGoes) {
  char path[] = "/tmp/zx-batched-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    zx::BatchedWriter writer(fd);
    for (int i = 0; i < 500; ++i) writer.Write(Line(0, i));
  }
  ::close(fd);
  std::string text;
  if (FILE* f = std::fopen(path, "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  ::unlink(path);
  ExpectAllLines(text, 1, 500);
}

}  // namespace
