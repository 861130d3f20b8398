/*
 * Opens the log file, making its folder when absent, and writes each record as one line.
 */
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
  // A missing file fails stat and is not replaced; with a limit of 40000, 40000 bytes are kept and
  // 40001 begin afresh.
  const bool replace =
      ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > replace_above;
  auto file = CappedLogFile::Open(path, replace);
  if (!file) return zx::Error(std::strerror(file.error().sys_errno()));
  return std::unique_ptr<FileLogTarget>(new FileLogTarget(std::move(*file)));
}

void FileLogTarget::Write(const zx::app::LogRecord&, const std::string& line) {
  // The newline joins a copy, so text and line end reach the file in one Write.
  std::string out = line;
  out.push_back('\n');
  file_->Write(out);
}

}  // namespace app_lib
