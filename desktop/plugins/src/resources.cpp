/*
 * Keeps resources in one process-wide table under numeric ids, each bound to an owner string. Add
 * hands out the id, Find and Close accept it only with the same owner, and CloseAll empties the
 * table of one owner. A mutex guards the map, and resources are closed after it is released.
 */
#include "zx/desktop/plugins/resources.h"

#include <vector>

namespace zx::desktop {

ResourceTable& ResourceTable::Shared() {
  static ResourceTable* table = new ResourceTable();  // outlives every plugin thread
  return *table;
}

std::uint64_t ResourceTable::Add(const std::string& owner, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  std::uint64_t rid = next_++;
  items_.emplace(rid, Item{owner, std::move(resource)});
  return rid;
}

std::shared_ptr<Resource> ResourceTable::Find(const std::string& owner, std::uint64_t rid) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(rid);
  // Another owner's id is answered just like an unknown one.
  if (it == items_.end() || it->second.owner != owner) return nullptr;
  return it->second.resource;
}

bool ResourceTable::Close(const std::string& owner, std::uint64_t rid) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.owner != owner) return false;
    r = std::move(it->second.resource);
    // Erased under the lock, so of two simultaneous calls for one id only one closes the resource.
    items_.erase(it);
  }
  r->Close();  // outside the lock: closing may wait for the resource's own thread
  return true;
}

void ResourceTable::CloseAll(const std::string& owner) {
  std::vector<std::shared_ptr<Resource>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.owner == owner) {
        gone.push_back(std::move(it->second.resource));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : gone) r->Close();
}

}  // namespace zx::desktop
