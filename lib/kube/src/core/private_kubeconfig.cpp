#include "zx/kube/private_kubeconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zx/base/atomic_file.h"

namespace zx::kube {
namespace {

// A relative path of a record is taken from the folder of the file the record was read from.
std::string Resolved(const std::string& path, const std::string& origin) {
  if (path.empty() || path[0] == '/' || origin.empty()) return path;
  auto slash = origin.rfind('/');
  std::string dir = slash == std::string::npos ? "." : origin.substr(0, slash);
  if (dir.empty()) dir = "/";
  return dir + "/" + path;
}

Status PrivateRoot(const std::string& root) {
  if (auto st = MakeDirs(root, 0700); !st) return st;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return Error("the folder " + root + " cannot be read: " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Error("the folder " + root + " is not private");
  }
  // Ours but open to others (made under another umask): close it.
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) {
    return Error("the folder " + root + " is not private");
  }
  return Ok();
}

}  // namespace

Result<Kubeconfig> SingleContextKubeconfig(const Kubeconfig& source,
                                           const std::string& context_name) {
  auto ctx = source.contexts.find(context_name);
  if (ctx == source.contexts.end()) return Error("context \"" + context_name + "\" not found");
  Kubeconfig out;
  out.preferences = source.preferences;
  ContextEntry entry = ctx->second;
  if (!entry.cluster.empty()) {
    auto c = source.clusters.find(entry.cluster);
    if (c == source.clusters.end()) {
      return Error("cluster \"" + entry.cluster + "\" of context \"" + context_name +
                   "\" not found");
    }
    Cluster cluster = c->second;
    cluster.certificate_authority = Resolved(cluster.certificate_authority, cluster.origin);
    out.clusters[entry.cluster] = std::move(cluster);
  }
  if (!entry.user.empty()) {
    auto u = source.users.find(entry.user);
    if (u == source.users.end()) {
      return Error("user \"" + entry.user + "\" of context \"" + context_name + "\" not found");
    }
    AuthInfo user = u->second;
    user.client_certificate = Resolved(user.client_certificate, user.origin);
    user.client_key = Resolved(user.client_key, user.origin);
    user.token_file = Resolved(user.token_file, user.origin);
    // A plugin named with a folder part is found from the kubeconfig's folder; a bare name is
    // looked up through PATH and stays as it is.
    if (user.exec && user.exec->command.find('/') != std::string::npos) {
      user.exec->command = Resolved(user.exec->command, user.origin);
    }
    out.users[entry.user] = std::move(user);
  }
  out.contexts[context_name] = std::move(entry);
  out.current_context = context_name;
  return out;
}

std::string DefaultPrivateKubeconfigRoot() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec)) {
    return std::string(runtime) + "/zephranox-kubeconfigs";
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return base + "/zephranox-kubeconfigs-" + std::to_string(::getuid());
}

Result<PrivateKubeconfig> PrivateKubeconfig::Write(const std::string& root,
                                                   const Kubeconfig& config) {
  if (auto st = PrivateRoot(root); !st) return st.error().Wrap("writing a private kubeconfig");
  std::string pattern = root + "/" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error(std::string("creating a private kubeconfig folder: ") + std::strerror(errno));
  }
  PrivateKubeconfig out;
  out.folder_ = pattern;
  out.path_ = out.folder_ + "/config";
  if (auto st = WriteKubeconfigFile(out.path_, config); !st) return st.error();
  return out;
}

size_t PrivateKubeconfig::RemoveStale(const std::string& root) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    auto dash = name.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    pid_t pid = 0;
    bool digits = true;
    for (size_t i = 0; i < dash; ++i) {
      if (name[i] < '0' || name[i] > '9' || pid > 100000000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (name[i] - '0');
    }
    if (!digits || ProcessRunning(pid)) continue;
    std::error_code rm;
    if (std::filesystem::remove_all(entry.path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

PrivateKubeconfig::PrivateKubeconfig(PrivateKubeconfig&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  other.folder_.clear();
}

PrivateKubeconfig& PrivateKubeconfig::operator=(PrivateKubeconfig&& other) noexcept {
  if (this != &other) {
    this->~PrivateKubeconfig();
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    other.folder_.clear();
  }
  return *this;
}

PrivateKubeconfig::~PrivateKubeconfig() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

std::string PrivateKubeconfig::Release() {
  std::string folder = std::move(folder_);
  folder_.clear();
  return folder;
}

}  // namespace zx::kube
