#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "pkg/kubeconfig/context.h"
#include "zx/base/result.h"

// The one lock of each Helm release, taken by every road that changes a release: the release
// routes' actions and the add-on managers' installs and removals. A release is known by the API
// server it lives on, its namespace and its name, so that two contexts of one cluster share it.
namespace zephranox::helm {

// The lock's name of the release `name` in `ns` of the context's cluster (the context's API
// server; `cluster`, the store key, when it has none).
std::string ReleaseLockId(const kubeconfig::Context* context, const std::string& cluster,
                          const std::string& ns, const std::string& name);

class ReleaseLocks {
 public:
  // The process's one table.
  static ReleaseLocks& Process();

  // Takes the release `id` for `action`, giving the serial of this hold. While another holds
  // it, fails with code() kConflict: "another <action> of release "<name>" is in progress".
  zx::Result<std::uint64_t> Take(const std::string& id, const std::string& action,
                                 const std::string& name);
  // Frees the release when the hold `serial` still has it; serial 0 frees whatever holds it.
  void Free(const std::string& id, std::uint64_t serial = 0);

 private:
  struct Hold {
    std::string action;
    std::uint64_t serial = 0;
  };
  std::mutex mu_;
  std::map<std::string, Hold> held_;  // guarded by mu_
  std::uint64_t next_serial_ = 0;     // guarded by mu_
};

// A hold of ReleaseLocks::Process() freed at the end of its scope.
class HeldRelease {
 public:
  static zx::Result<HeldRelease> Take(const std::string& id, const std::string& action,
                                      const std::string& name);
  HeldRelease(HeldRelease&& other) noexcept : id_(std::move(other.id_)), serial_(other.serial_) {
    other.serial_ = 0;
  }
  HeldRelease(const HeldRelease&) = delete;
  HeldRelease& operator=(const HeldRelease&) = delete;
  HeldRelease& operator=(HeldRelease&&) = delete;
  ~HeldRelease() {
    if (serial_ != 0) ReleaseLocks::Process().Free(id_, serial_);
  }

 private:
  HeldRelease(std::string id, std::uint64_t serial) : id_(std::move(id)), serial_(serial) {}
  std::string id_;
  std::uint64_t serial_ = 0;
};

}  // namespace zephranox::helm
