#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace app_lib {

zx::Result<std::unique_ptr<FileLogTarget>> FileLogTarget::Open(const std::string& path,
                                                               std::uint64_t replace_above) {
  auto folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > replace_above) {
    ::unlink(path.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return zx::Error(std::strerror(errno));
  return std::unique_ptr<FileLogTarget>(new FileLogTarget(fd));
}

FileLogTarget::~FileLogTarget() { ::close(fd_); }

void FileLogTarget::Write(const zx::app::LogRecord&, const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  [[maybe_unused]] ssize_t n = ::write(fd_, out.data(), out.size());
}

}  // namespace app_lib
