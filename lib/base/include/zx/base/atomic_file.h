#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

namespace zx {

struct AtomicWriteOptions {
  // Mode of a newly created file. An existing target keeps its own mode unless force_mode is set.
  mode_t mode = 0644;
  bool force_mode = false;
};

// Writes `data` to a unique temporary file in the target's folder, flushes it, and renames it
// over `path`. A reader sees either the old file or the new one, never a part of either.
// `path` itself is replaced: a symbolic link there becomes a plain file (resolve it first with
// ResolveSymlinks to write through it).
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       AtomicWriteOptions options = {});

// A unique name beside `path` of the form "<path>.zx-tmp-<pid>-<n>-<random>", the form of the
// temporary files of WriteFileAtomic. A file of that form whose pid no longer runs is left over
// from a write that never finished.
std::string TemporaryName(const std::string& path);

// Removes the temporaries beside `path` (of the form above) whose writer no longer runs; the
// ones of a running process and every other file are kept. Gives the names removed.
std::vector<std::string> RemoveUnfinishedWrites(const std::string& path);

// The same for every target in the folder `dir` (for a folder of many files, such as a cache):
// each "<name>.zx-tmp-<pid>-..." whose writer no longer runs. Gives the names removed.
std::vector<std::string> RemoveUnfinishedWritesIn(const std::string& dir);

// True while a process with this id exists (also one of another user).
bool ProcessRunning(pid_t pid);

// The file a chain of symbolic links at `path` ends in (relative links are taken from the folder
// of the link); `path` itself when it is no link. The end need not exist. More than 40 links
// fail with "too many levels of symbolic links".
Result<std::string> ResolveSymlinks(const std::string& path);

// Reads a whole file. A failure carries its errno (sys_errno()); a missing file has code()
// kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Reads a whole regular file of at most `max_bytes`. The file is opened without blocking and its
// type is checked on the open descriptor, so a FIFO, a device or a folder is never read: those
// fail with code() kNotRegularFile, a larger file with kTooLarge, a missing one kNotFound.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Creates the folder `dir` and its missing parents, each with `mode` (less the umask). A folder
// that exists already is left as it is, with its own mode; "" is taken as the current folder.
// Anything else in the way (a file) is an error "mkdir <path>: not a directory"; a failed mkdir
// is "mkdir <path>: <reason>".
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace zx
