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

}  // namespace zx
