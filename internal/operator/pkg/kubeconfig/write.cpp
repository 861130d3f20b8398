#include "pkg/kubeconfig/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "zx/base/atomic_file.h"

namespace zephranox::kubeconfig {
namespace {

namespace fs = std::filesystem;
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

// kubectl's lock: "<file>.lock", created exclusively and removed when done.
class LockFile {
 public:
  static zx::Result<std::unique_ptr<LockFile>> Take(const std::string& path) {
    const std::string lock = path + ".lock";
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::milliseconds(5);
    while (true) {
      int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        return std::unique_ptr<LockFile>(new LockFile(lock));
      }
      const int err = errno;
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

// Runs `change` with both locks of `path` held; the folder exists by then.
zx::Status WithFileLocks(const std::string& path, const std::function<zx::Status()>& change) {
  std::lock_guard<std::mutex> guard(ProcessLock());
  if (auto s = zx::MakeDirs(DirOf(path), 0755); !s) return s;
  auto lock = LockFile::Take(path);
  if (!lock) return lock.error();
  return change();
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
  return WithFileLocks(path, [&] { return WriteUnlocked(path, config); });
}

zx::Status WriteToFile(const std::string& folder, const Kubeconfig& config) {
  const std::string target = (fs::path(folder) / "config").string();
  return WithFileLocks(target, [&]() -> zx::Status {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return WriteUnlocked(target, config);
    // The merge is made in memory: the same result as loading both files as one, with no
    // temporary file in the folder.
    auto existing = zx::kube::LoadKubeconfigFile(target);
    if (!existing) return existing.error().Wrap("failed to load merged kubeconfig");
    Kubeconfig incoming = config;
    ResolvePaths(*existing, folder);
    ResolvePaths(incoming, folder);
    Kubeconfig merged = zx::kube::MergeKubeconfigs({*existing, incoming});
    return WriteUnlocked(target, merged);
  });
}

zx::Status RemoveContextFromFile(const std::string& context, const std::string& path) {
  return WithFileLocks(path, [&]() -> zx::Status {
    auto loaded = LoadForChange(path);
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
    return WriteUnlocked(path, config);
  });
}

zx::Status RenameContextInFile(const std::string& oldName, const std::string& newName,
                               const std::string& path) {
  return WithFileLocks(path, [&]() -> zx::Status {
    auto loaded = LoadForChange(path);
    if (!loaded) return loaded.error();
    Kubeconfig& config = *loaded;
    auto it = config.contexts.find(oldName);
    if (it == config.contexts.end()) return zx::Error("context not found in kubeconfig");
    if (config.contexts.count(newName) != 0)
      return zx::Error("new context name already exists in kubeconfig");
    zx::kube::ContextEntry entry = std::move(it->second);
    config.contexts.erase(it);
    config.contexts.emplace(newName, std::move(entry));
    if (config.current_context == oldName) config.current_context = newName;
    return WriteUnlocked(path, config);
  });
}

}  // namespace zephranox::kubeconfig
