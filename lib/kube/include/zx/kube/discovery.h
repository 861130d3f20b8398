#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

namespace zx::kube {

struct ServerVersion {
  std::string major, minor, git_version, platform;
  boost::json::object raw;
};

// One resource of one group-version as discovery lists it.
struct ApiResource {
  std::string group;
  std::string version;
  std::string name;  // plural ("deployments"); "pods/log" for a subresource
  std::string singular;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  GroupVersionResource gvr() const { return {group, version, name}; }
  bool IsSubresource() const { return name.find('/') != std::string::npos; }
};

struct ApiGroup {
  std::string name;  // "" for the core group
  std::vector<std::string> versions;
  std::string preferred_version;
};

// Discovery through /version, /api, /apis and each group-version's resource list, cached until
// Invalidate() (or a mapper miss, which refreshes once). Thread-safe.
class Discovery {
 public:
  explicit Discovery(std::shared_ptr<RestClient> client);

  asio::awaitable<Result<ServerVersion>> Version();
  // The core group first, then /apis in the server's order.
  asio::awaitable<Result<std::vector<ApiGroup>>> Groups();
  // Resources of one group-version ("v1", "apps/v1"), subresources included.
  asio::awaitable<Result<std::vector<ApiResource>>> Resources(std::string group_version);
  // Every top-level resource of every group's preferred version. A group-version that fails
  // (for example an aggregated API that is down) is skipped.
  asio::awaitable<Result<std::vector<ApiResource>>> PreferredResources();
  void Invalidate();

  // The resource mapper. `kind` matches case-insensitively; an empty group matches any group
  // (the core group first), an empty version the preferred one.
  asio::awaitable<Result<ApiResource>> ForKind(std::string group, std::string version,
                                               std::string kind);
  // What kubectl accepts on its command line: "pods", "pod", "po", "Pod", "deployments.apps",
  // "deploy.v1.apps". Not found: `the server doesn't have a resource type "x"`.
  asio::awaitable<Result<ApiResource>> ForResource(std::string name);

 private:
  struct Cache;
  asio::awaitable<Result<std::shared_ptr<const Cache>>> Load(bool refresh);
  std::shared_ptr<RestClient> client_;
  std::mutex mu_;
  std::shared_ptr<const Cache> cache_;                        // guarded by mu_
  std::map<std::string, std::vector<ApiResource>> gv_cache_;  // guarded by mu_
};

// Pure mapping over a resource list, for tests and for callers holding their own list.
std::optional<ApiResource> MatchKind(const std::vector<ApiResource>& resources,
                                     std::string_view group, std::string_view version,
                                     std::string_view kind);
std::optional<ApiResource> MatchResource(const std::vector<ApiResource>& resources,
                                         std::string_view name);
// Reads an APIResourceList document.
Result<std::vector<ApiResource>> ParseResourceList(const boost::json::value& doc);

}  // namespace zx::kube
