#pragma once

// Resources that a page holds between calls (open files, line readers, watches), each named by
// a resource id ("rid") and owned by the web view that made it. Another view cannot reach it.
// "plugin:resources|close" closes one; the plugins look theirs up by rid.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zx::desktop {

class Resource {
 public:
  virtual ~Resource() = default;
  // Releases what the resource holds. Called once, when the resource leaves the table.
  virtual void Close() {}
};

class ResourceTable {
 public:
  // The process's table: rids are unique across every plugin and view.
  static ResourceTable& Shared();

  std::uint64_t Add(const std::string& owner, std::shared_ptr<Resource> resource);
  // The resource `rid` of `owner` when it is a T; nullptr otherwise.
  template <typename T>
  std::shared_ptr<T> Get(const std::string& owner, std::uint64_t rid) const {
    return std::dynamic_pointer_cast<T>(Find(owner, rid));
  }
  // Removes and closes the resource; false when `owner` holds no resource `rid`.
  bool Close(const std::string& owner, std::uint64_t rid);
  // Closes every resource of `owner` (its page went away).
  void CloseAll(const std::string& owner);

 private:
  std::shared_ptr<Resource> Find(const std::string& owner, std::uint64_t rid) const;

  struct Item {
    std::string owner;
    std::shared_ptr<Resource> resource;
  };
  mutable std::mutex mu_;  // guards next_ and items_
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Item> items_;
};

}  // namespace zx::desktop
