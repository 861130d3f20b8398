#include "pkg/kubeconfig/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "pkg/kubeconfig/context.h"
#include "pkg/logger/logger.h"
#include "zx/base/atomic_file.h"

namespace zephranox::kubeconfig {
namespace {

namespace fs = std::filesystem;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;
using zx::kube::Kubeconfig;

// Guards every kubeconfig read-modify-write of this process.
std::mutex& ProcessLock() {
  static std::mutex mu;
  return mu;
}

// How long a write waits for a lock file that another program holds.
constexpr auto kLockWait = std::chrono::seconds(10);

std::string DirOf(const std::string& path) {
  fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

// The pid a lock file names: its whole content is decimal digits, perhaps with a line end.
// kubectl's locks are empty and so name none.
std::optional<pid_t> LockOwner(const std::string& lock) {
  auto text = zx::ReadRegularFile(lock, 64);
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r'))
    digits.remove_suffix(1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

// Removes `lock` when it is a lock of ours whose owner no longer runs. A lock naming this
// process is stale too: every writer of this process holds ProcessLock() before taking a lock,
// so such a file was left by an earlier process that had the same pid.
bool RemoveStaleLock(const std::string& lock) {
  struct stat before {};
  if (::stat(lock.c_str(), &before) != 0) return false;
  auto owner = LockOwner(lock);
  if (!owner || (*owner != ::getpid() && zx::ProcessRunning(*owner))) return false;
  // The file must still be the one read: another process may have replaced it meanwhile.
  struct stat now {};
  if (::stat(lock.c_str(), &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev)
    return false;
  if (::unlink(lock.c_str()) != 0) return false;
  Log(LevelWarn, {{"lock", lock}, {"owner", std::to_string(*owner)}}, nullptr,
      "removed stale kubeconfig lock");
  return true;
}

// Creates `lock` holding this process's pid, all at once: the pid is written to a temporary
// file that is then linked under the lock's name, so no other program ever sees the lock empty.
// Gives the errno of the link (EEXIST while someone else holds the lock).
int CreateLock(const std::string& lock) {
  const std::string tmp = zx::TemporaryName(lock);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string pid = std::to_string(::getpid()) + "\n";
  const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  const int write_err = errno;
  ::close(fd);
  int err = 0;
  if (!written)
    err = write_err;
  else if (::link(tmp.c_str(), lock.c_str()) != 0)
    err = errno;
  ::unlink(tmp.c_str());
  return err;
}

// kubectl's lock: "<file>.lock", created exclusively and removed when done. Ours holds the
// owner's pid; a lock whose owner no longer runs is removed before the next attempt. An empty
// lock (kubectl's, which names no owner) is waited for, at most kLockWait.
class LockFile {
 public:
  static zx::Result<std::unique_ptr<LockFile>> Take(const std::string& path) {
    const std::string lock = path + ".lock";
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::milliseconds(5);
    while (true) {
      const int err = CreateLock(lock);
      if (err == 0) return std::unique_ptr<LockFile>(new LockFile(lock));
      if (err == EEXIST && RemoveStaleLock(lock)) continue;
      if (err != EEXIST || std::chrono::steady_clock::now() >= deadline)
        return zx::Error("failed to lock kubeconfig file: open " + lock + ": " +
                         std::strerror(err));
      // Another program (kubectl) holds the file for the length of one write.
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
  }
  ~LockFile() { ::unlink(lock_.c_str()); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  explicit LockFile(std::string lock) : lock_(std::move(lock)) {}
  std::string lock_;
};

// Runs `change` with both locks of `path` held; the folder exists by then. The lock is kubectl's,
// beside `path` as given; `change` gets the file to read and write, the end of the symbolic links
// at `path`, so that a linked kubeconfig is written through its link as kubectl writes it.
zx::Status WithFileLocks(const std::string& path,
                         const std::function<zx::Status(const std::string&)>& change) {
  std::lock_guard<std::mutex> guard(ProcessLock());
  if (auto s = zx::MakeDirs(DirOf(path), 0755); !s) return s;
  auto lock = LockFile::Take(path);
  if (!lock) return lock.error();
  auto target = zx::ResolveSymlinks(path);
  if (!target) return target.error();
  if (*target != path) {
    if (auto s = zx::MakeDirs(DirOf(*target), 0755); !s) return s;
  }
  return change(*target);
}

zx::Status WriteUnlocked(const std::string& path, const Kubeconfig& config) {
  return zx::kube::WriteKubeconfigFile(path, config);
}

zx::Result<Kubeconfig> LoadForChange(const std::string& path) {
  auto loaded = zx::kube::LoadKubeconfigFile(path);
  if (!loaded) return loaded.error().Wrap("failed to load kubeconfig file");
  return loaded;
}

// Relative file references become absolute against `folder`, as a loaded kubeconfig's are.
void ResolvePaths(Kubeconfig& config, const std::string& folder) {
  auto resolve = [&folder](std::string& p) {
    if (!p.empty() && p[0] != '/') p = (fs::path(folder) / p).lexically_normal().string();
  };
  for (auto& [name, c] : config.clusters) resolve(c.certificate_authority);
  for (auto& [name, u] : config.users) {
    resolve(u.client_certificate);
    resolve(u.client_key);
    resolve(u.token_file);
    // A plugin command is a path only when it names a folder; a bare name is looked up in PATH.
    if (u.exec && u.exec->command.find('/') != std::string::npos) resolve(u.exec->command);
  }
}

}  // namespace

zx::Status WriteKubeconfigLocked(const std::string& path, const Kubeconfig& config) {
  return WithFileLocks(path, [&](const std::string& file) { return WriteUnlocked(file, config); });
}

zx::Status WriteToFile(const std::string& folder, const Kubeconfig& config) {
  const std::string target = (fs::path(folder) / "config").string();
  return WithFileLocks(target, [&](const std::string& file) -> zx::Status {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return WriteUnlocked(file, config);
    // The merge is made in memory: the same result as loading both files as one, with no
    // temporary file in the folder.
    auto existing = zx::kube::LoadKubeconfigFile(file);
    if (!existing) return existing.error().Wrap("failed to load merged kubeconfig");
    Kubeconfig incoming = config;
    ResolvePaths(*existing, folder);
    ResolvePaths(incoming, folder);
    Kubeconfig merged = zx::kube::MergeKubeconfigs({*existing, incoming});
    return WriteUnlocked(file, merged);
  });
}

zx::Status ChangeKubeconfigFile(const std::string& path,
                                const std::function<zx::Status(Kubeconfig&)>& change) {
  return WithFileLocks(path, [&](const std::string& file) -> zx::Status {
    auto loaded = LoadForChange(file);
    if (!loaded) return loaded.error();
    if (zx::Status s = change(*loaded); !s) return s;
    return WriteUnlocked(file, *loaded);
  });
}

zx::Status RemoveContextFromFile(const std::string& context, const std::string& path) {
  return WithFileLocks(path, [&](const std::string& file) -> zx::Status {
    auto loaded = LoadForChange(file);
    if (!loaded) return loaded.error();
    Kubeconfig& config = *loaded;
    auto it = config.contexts.find(context);
    if (it == config.contexts.end()) return zx::Error("context not found in kubeconfig");
    const std::string cluster = it->second.cluster;
    const std::string user = it->second.user;
    config.contexts.erase(it);
    bool cluster_used = false;
    bool user_used = false;
    for (const auto& [name, c] : config.contexts) {
      cluster_used = cluster_used || c.cluster == cluster;
      user_used = user_used || c.user == user;
    }
    if (!cluster_used) config.clusters.erase(cluster);
    if (!user_used) config.users.erase(user);
    return WriteUnlocked(file, config);
  });
}

zx::Status RenameContextInFile(const std::string& oldName, const std::string& newName,
                               const std::string& path) {
  return WithFileLocks(path, [&](const std::string& file) -> zx::Status {
    auto loaded = LoadForChange(file);
    if (!loaded) return loaded.error();
    Kubeconfig& config = *loaded;
    auto it = config.contexts.find(oldName);
    if (it == config.contexts.end()) return zx::Error("context not found in kubeconfig");
    if (config.contexts.count(newName) != 0)
      return zx::Error("new context name already exists in kubeconfig");
    zx::kube::ContextEntry entry = std::move(it->second);
    config.contexts.erase(it);
    // A custom name is the context's key in the store: it follows the rename, or the next load
    // would file the context under its old key again.
    if (auto* ext = entry.extensions.if_contains(kInfoExtension); ext && ext->is_object()) {
      auto* custom = ext->get_object().if_contains("customName");
      if (custom && custom->is_string() && !custom->get_string().empty()) *custom = newName;
    }
    config.contexts.emplace(newName, std::move(entry));
    if (config.current_context == oldName) config.current_context = newName;
    return WriteUnlocked(file, config);
  });
}

void RemoveUnfinishedWrites(const std::vector<std::string>& files) {
  std::lock_guard<std::mutex> guard(ProcessLock());
  std::set<std::string> seen;
  for (const auto& file : files) {
    if (file.empty()) continue;
    // Our stale lock would hold kubectl up until our next write.
    RemoveStaleLock(file + ".lock");
    auto target = zx::ResolveSymlinks(file);
    // The file's own temporaries sit beside the end of its links; a lock's beside the lock.
    for (const std::string& path : {target ? *target : file, file + ".lock"}) {
      if (!seen.insert(path).second) continue;
      for (const auto& removed : zx::RemoveUnfinishedWrites(path))
        Log(LevelInfo, {{"file", removed}}, nullptr,
            "removed temporary file of an unfinished write");
    }
  }
}

}  // namespace zephranox::kubeconfig
