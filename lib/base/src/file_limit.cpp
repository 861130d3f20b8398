/*
 * Reads the process's limit on open descriptors and raises its soft part towards the hard part,
 * giving back the pair the kernel then holds or an error that names the failed call.
 */
#include "zx/base/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace zx {
namespace {

Error ErrnoError(const std::string& step, int err) {
  return Error(step + ": " + std::strerror(err)).WithCode(ErrorCodeForErrno(err));
}

// The most descriptors one process may have, whatever its limits say.
rlim_t KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1024 * 1024;  // the kernel's default
}

}  // namespace

Result<FileLimit> CurrentFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return ErrnoError("getrlimit", errno);
  return FileLimit{static_cast<std::uint64_t>(lim.rlim_cur),
                   static_cast<std::uint64_t>(lim.rlim_max)};
}

Result<FileLimit> RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return ErrnoError("getrlimit", errno);
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? KernelCeiling() : lim.rlim_max;
  // A soft limit already at or above the target is left alone, so this never lowers it.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return CurrentFileLimit();
  rlimit raised = lim;
  // The hard part keeps its value: soft 1024 with hard 4096 becomes 4096 and 4096.
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return ErrnoError("setrlimit", errno);
  return CurrentFileLimit();
}

}  // namespace zx
