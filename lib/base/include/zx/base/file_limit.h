#pragma once

#include <cstdint>

#include "zx/base/result.h"

// The process's limit on open descriptors (RLIMIT_NOFILE).
namespace zx {

struct FileLimit {
  std::uint64_t soft = 0;  // the limit in force
  std::uint64_t hard = 0;  // how far the soft limit may be raised
  bool operator==(const FileLimit&) const = default;
};

// The limits in force now.
Result<FileLimit> CurrentFileLimit();

// Raises the soft limit to the hard one, as servers do at start: a desktop session's soft
// limit (often 1,024) is far below what a proxy with many connections needs. An unlimited hard
// limit gives the kernel's ceiling (/proc/sys/fs/nr_open). Returns the limits in force after
// the call; an error (with the call's errno text) when they could not be read or set. Call it
// before other threads start.
Result<FileLimit> RaiseFileLimit();

}  // namespace zx
