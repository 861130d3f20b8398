#include "zx/base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

namespace zx {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The marker between a target's name and the writer's pid in a temporary name.
constexpr std::string_view kTempMarker = ".zx-tmp-";

}  // namespace

std::string TemporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%d-%u-%08llx", static_cast<int>(getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return path + std::string(kTempMarker) + suffix;
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// Removes the files of `dir` whose name, past `prefix`, is "<name>.zx-tmp-<pid>-<rest>" (an empty
// prefix: any name before the marker) with a pid that no longer runs.
std::vector<std::string> RemoveDeadTemporaries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    const size_t marker = prefix.empty() ? name.find(kTempMarker) : 0;
    if (marker == std::string_view::npos || (prefix.empty() && marker == 0)) continue;
    // "<pid>-<n>-<random>": anything else is not one of ours.
    const std::string_view rest =
        name.substr(prefix.empty() ? marker + kTempMarker.size() : prefix.size());
    int pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-') continue;
    if (ProcessRunning(pid)) continue;
    const std::string full = dir + "/" + std::string(name);
    if (::unlink(full.c_str()) == 0) removed.push_back(full);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::vector<std::string> RemoveUnfinishedWrites(const std::string& path) {
  return RemoveDeadTemporaries(DirName(path), BaseName(path) + std::string(kTempMarker));
}

std::vector<std::string> RemoveUnfinishedWritesIn(const std::string& dir) {
  return RemoveDeadTemporaries(dir, "");
}

Result<std::string> ResolveSymlinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) return Error("readlink " + at + ": " + ErrnoText(errno));
    if (static_cast<size_t>(n) >= sizeof buf) return Error("readlink " + at + ": name too long");
    std::string next(buf, static_cast<size_t>(n));
    at = next[0] == '/' ? next : DirName(at) + "/" + next;
  }
  return Error("resolve " + path + ": too many levels of symbolic links");
}

Status WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions options) {
  mode_t mode = options.mode;
  struct stat st {};
  if (!options.force_mode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  const std::string tmp = TemporaryName(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error("create " + tmp + ": " + ErrnoText(errno));
  auto fail = [&](const std::string& step) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status(Error(step + " " + tmp + ": " + ErrnoText(err)));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("close " + tmp + ": " + ErrnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " to " + path + ": " + ErrnoText(err));
  }
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

namespace {

// Opens `path` for reading; the error carries the errno.
Result<int> OpenForRead(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    int err = errno;
    return Error("open " + path + ": " + ErrnoText(err)).WithErrno(err);
  }
  return fd;
}

Error TooLarge(const std::string& path, size_t max_bytes) {
  return Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes")
      .WithCode(ErrorCode::kTooLarge);
}

// Reads `fd` to its end into `out` (at most `max_bytes`: a file may grow while it is read), and
// closes it.
Status ReadToEnd(int fd, const std::string& path, size_t max_bytes, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return TooLarge(path, max_bytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenForRead(path, 0);
  if (!fd) return fd.error();
  std::string out;
  if (Status s = ReadToEnd(*fd, path, out.max_size(), out); !s) return s.error();
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes.
  auto opened = OpenForRead(path, O_NONBLOCK | O_NOCTTY);
  if (!opened) return opened.error();
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error("stat " + path + ": " + ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("read " + path + ": not a regular file").WithCode(ErrorCode::kNotRegularFile);
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    ::close(fd);
    return TooLarge(path, max_bytes);
  }
  // A regular file never blocks; the flag only mattered for the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  if (Status s = ReadToEnd(fd, path, max_bytes, out); !s) return s.error();
  return out;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error("mkdir " + dir + ": not a directory");
  }
  std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) {
    if (Status s = MakeDirs(p.parent_path().string(), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Error("mkdir " + dir + ": " + ErrnoText(errno));
  return Ok();
}

}  // namespace zx
