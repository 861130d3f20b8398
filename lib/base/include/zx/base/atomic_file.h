#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "zx/base/result.h"

namespace zx {

struct AtomicWriteOptions {
  // Mode of a newly created file. An existing target keeps its own mode unless force_mode is set.
  mode_t mode = 0644;
  bool force_mode = false;
};

// Writes `data` to a unique temporary file in the target's folder, flushes it, and renames it
// over `path`. A reader sees either the old file or the new one, never a part of either.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       AtomicWriteOptions options = {});

// Reads a whole file. A failure carries its errno (sys_errno()); a missing file has code()
// kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Creates the folder `dir` and its missing parents, each with `mode` (less the umask). A folder
// that exists already is left as it is, with its own mode; "" is taken as the current folder.
// Anything else in the way (a file) is an error "mkdir <path>: not a directory"; a failed mkdir
// is "mkdir <path>: <reason>".
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace zx
