#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zx/testing/http_client.h"

namespace zephranox::testing {

// A temporary folder removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The service binary started as a child process with its own HOME, its output captured.
class OperatorProcess {
 public:
  // Starts the binary with `args` and an environment made of PATH, HOME=home and `env`; under
  // `launcher` (a program and its arguments, such as a memory checker) when one is given.
  OperatorProcess(const std::filesystem::path& home, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {},
                  std::vector<std::string> launcher = {});
  ~OperatorProcess();

  // Waits for the "Server starting" line and gives the port it names; nullopt when the process
  // ended or the wait timed out.
  std::optional<int> WaitForPort(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Waits until a line of standard error contains `text`.
  bool WaitForStderr(const std::string& text,
                     std::chrono::seconds timeout = std::chrono::seconds(20));
  // Sends a signal, then waits for the exit status (the exit code, or 128 + signal).
  void Signal(int sig);
  std::optional<int> WaitForExit(std::chrono::seconds timeout = std::chrono::seconds(20));

  // The process id (the launcher's, which a launcher that execs keeps).
  pid_t pid() const { return pid_; }

  std::vector<std::string> StderrLines();
  std::string Stdout();

 private:
  void Reader(int fd, bool is_stderr);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_buf_;
  std::vector<std::string> stderr_lines_;
  std::string stdout_;
  bool stderr_closed_ = false;
  bool stdout_closed_ = false;
  std::thread out_reader_, err_reader_;
};

// The built service binary.
std::string OperatorBinary();

// The HTTP client of the tests, under the names these tests know it by.
using zx::testing::HttpReply;
using zx::testing::HttpRequest;
using zx::testing::RawHttpRequest;
using zx::testing::WebSocketHandshake;

}  // namespace zephranox::testing
