#pragma once

// Standard error of the test process into a file while the object lives, for tests of code that
// logs to it (the process logger). Header-only.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zx::testing {

class StderrCapture {
 public:
  StderrCapture() {
    path_ = std::filesystem::temp_directory_path() /
            ("zx-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()));
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  static int& Serial() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace zx::testing
