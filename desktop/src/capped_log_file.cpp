/*
 * Appends bytes to a log file and, once the next write would not fit, renames the full file and
 * begins another. Open asks the system for the present size once; from then on Write keeps the
 * count itself, under the mutex that also guards the descriptor.
 */
#include "capped_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace app_lib {

zx::Result<std::unique_ptr<CappedLogFile>> CappedLogFile::Open(const std::string& path,
                                                               bool empty_first,
                                                               std::uint64_t cap) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty_first ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return zx::Error(path + ": " + std::strerror(errno)).WithErrno(errno);
  ::fchmod(fd, 0600);
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::unique_ptr<CappedLogFile>(new CappedLogFile(path, fd, size, cap));
}

CappedLogFile::~CappedLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void CappedLogFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // With a cap of 100 and 90 bytes held, 10 more still fit and 11 rotate. An empty file is never
  // rotated, so a single write larger than the cap goes into it whole.
  if (size_ > 0 && size_ + bytes.size() > cap_) {
    // The full file becomes the old one; a file that cannot be begun afresh goes on growing
    // rather than losing what follows.
    const std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) == 0) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_TRUNC, 0600);
      if (fd >= 0) {
        ::close(fd_);
        // The old descriptor is given up only once the new one is open; until then fd_ still
        // refers to the renamed file and stays writable.
        fd_ = fd;
        size_ = 0;
      }
    }
  }
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // An interrupted write is tried again, and a partial one goes on with the bytes left. Any
    // other failure drops the rest without telling the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace app_lib
