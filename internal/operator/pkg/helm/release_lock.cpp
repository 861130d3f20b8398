/*
 * Keeps a table in the process of which release is being changed and by what action, so a second
 * change is refused at once instead of waiting; HeldRelease ties such a hold to a scope.
 */
#include "pkg/helm/release_lock.h"

namespace zephranox::helm {

std::string ReleaseLockId(const kubeconfig::Context* context, const std::string& cluster,
                          const std::string& ns, const std::string& name) {
  // The "server " and "cluster " prefixes keep a store key from matching a server address of the
  // same text.
  const std::string where = context && context->Cluster && !context->Cluster->server.empty()
                                ? "server " + context->Cluster->server
                                : "cluster " + cluster;
  return where + '\n' + ns + '\n' + name;
}

ReleaseLocks& ReleaseLocks::Process() {
  static ReleaseLocks locks;
  return locks;
}

zx::Result<std::uint64_t> ReleaseLocks::Take(const std::string& id, const std::string& action,
                                             const std::string& name) {
  std::lock_guard lk(mu_);
  // Counting up first makes the first serial 1, leaving 0 free to mean any hold in Free and no
  // hold in HeldRelease.
  const std::uint64_t serial = ++next_serial_;
  auto [it, inserted] = held_.emplace(id, Hold{action, serial});
  if (!inserted)
    return zx::Error("another " + it->second.action + " of release \"" + name + "\" is in progress")
        .WithCode(zx::ErrorCode::kConflict);
  return serial;
}

void ReleaseLocks::Free(const std::string& id, std::uint64_t serial) {
  std::lock_guard lk(mu_);
  auto it = held_.find(id);
  // A late call with serial 1 leaves a newer hold with serial 2 in place.
  if (it != held_.end() && (serial == 0 || it->second.serial == serial)) held_.erase(it);
}

zx::Result<HeldRelease> HeldRelease::Take(const std::string& id, const std::string& action,
                                          const std::string& name) {
  auto serial = ReleaseLocks::Process().Take(id, action, name);
  if (!serial) return serial.error();
  return HeldRelease(id, *serial);
}

}  // namespace zephranox::helm
