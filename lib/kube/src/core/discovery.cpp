/*
 * Finds out which resource types the server offers and maps kinds or typed names to them. Load
 * reads the group lists at /api and /apis, then fetches the preferred version of each group
 * through Resources; ForKind and ForResource search the result and, on a miss, drop the caches and
 * try once more. Two caches share mu_: the complete picture in cache_ and the resource lists by
 * group-version in gv_cache_. The mutex is taken for short lookups and stores and is not held
 * across a co_await, so concurrent callers may fetch the same list twice.
 */
#include "zx/kube/discovery.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

namespace zx::kube {
namespace json = boost::json;

namespace {
std::string Str(const json::object& o, const char* k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}
std::vector<std::string> Strs(const json::object& o, const char* k) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(k);
  if (v && v->is_array())
    for (const auto& s : v->get_array())
      if (s.is_string()) out.emplace_back(s.get_string());
  return out;
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

Result<std::vector<ApiResource>> ParseResourceList(const json::value& doc) {
  if (!doc.is_object()) return Error("discovery: resource list is not an object");
  const auto& o = doc.get_object();
  std::string gv = Str(o, "groupVersion");
  std::string group, version = gv;
  // "apps/v1" splits into group "apps" and version "v1"; the core "v1" has no slash and leaves the
  // group empty.
  if (auto slash = gv.find('/'); slash != std::string::npos) {
    group = gv.substr(0, slash);
    version = gv.substr(slash + 1);
  }
  std::vector<ApiResource> out;
  const json::value* list = o.if_contains("resources");
  // A document without a resource list yields an empty result, not an error.
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    const auto& r = item.get_object();
    ApiResource a;
    // An entry may name a group and version of its own, as "deployments/scale" does with
    // "autoscaling"; otherwise it inherits those of the list.
    a.group = Str(r, "group").empty() ? group : Str(r, "group");
    a.version = Str(r, "version").empty() ? version : Str(r, "version");
    a.name = Str(r, "name");
    a.singular = Str(r, "singularName");
    a.kind = Str(r, "kind");
    const json::value* ns = r.if_contains("namespaced");
    a.namespaced = ns && ns->is_bool() && ns->get_bool();
    a.verbs = Strs(r, "verbs");
    a.short_names = Strs(r, "shortNames");
    a.categories = Strs(r, "categories");
    // Fills in a name to match on when the server sends no singular: kind "Deployment" becomes
    // "deployment".
    if (a.singular.empty() && !a.IsSubresource()) a.singular = Lower(a.kind);
    if (!a.name.empty()) out.push_back(std::move(a));
  }
  return out;
}

// The first match in list order wins. An empty `version` accepts any version, but an empty `group`
// means the core group; "*" is what accepts any group.
std::optional<ApiResource> MatchKind(const std::vector<ApiResource>& resources,
                                     std::string_view group, std::string_view version,
                                     std::string_view kind) {
  std::string k = Lower(kind);
  for (const auto& r : resources) {
    if (r.IsSubresource() || Lower(r.kind) != k) continue;
    if (!version.empty() && r.version != version) continue;
    if (group != "*" && r.group != group) continue;
    return r;
  }
  return std::nullopt;
}

std::optional<ApiResource> MatchResource(const std::vector<ApiResource>& resources,
                                         std::string_view name_in) {
  std::string name = Lower(name_in);
  // "deploy.v1.apps" / "deployments.apps": resource, then version, then group.
  std::string res = name, version, group;
  // Tells "no group given" from "core group given": "pods" matches in any group, while "pods.v1."
  // has an empty group after the version and matches the core group alone.
  bool qualified = false;
  if (auto dot = name.find('.'); dot != std::string::npos) {
    res = name.substr(0, dot);
    std::string rest = name.substr(dot + 1);
    qualified = true;
    auto dot2 = rest.find('.');
    // The middle part counts as a version when it starts with "v" and a digit and a dot follows.
    // "deploy.v1.apps" gives version "v1" and group "apps"; "ingresses.networking.k8s.io" keeps
    // "networking.k8s.io" whole as the group.
    if (dot2 != std::string::npos && rest.size() > 1 && rest[0] == 'v' &&
        std::isdigit(static_cast<unsigned char>(rest[1]))) {
      version = rest.substr(0, dot2);
      group = rest.substr(dot2 + 1);
    } else {
      group = rest;
    }
  }
  auto matches = [&](const ApiResource& r) {
    if (r.IsSubresource()) return false;
    if (qualified && r.group != group) return false;
    if (!version.empty() && r.version != version) return false;
    if (r.name == res || r.singular == res || Lower(r.kind) == res) return true;
    return std::find(r.short_names.begin(), r.short_names.end(), res) != r.short_names.end();
  };
  // Full names before short names, the core group first (resources come core-first).
  for (const auto& r : resources)
    if (matches(r) && (r.name == res || r.singular == res)) return r;
  // What is left for this pass are matches by lower-cased kind or by short name, such as "deploy".
  for (const auto& r : resources)
    if (matches(r)) return r;
  if (!qualified) return std::nullopt;
  // "a.b" may be a resource of a group with dots and no version match: try whole-name group.
  return std::nullopt;
}

// Filled by Load before it is shared and left unchanged afterwards. Callers hold it by shared_ptr,
// so one that is still reading is not disturbed by Invalidate.
struct Discovery::Cache {
  std::vector<ApiGroup> groups;
  std::vector<ApiResource> preferred;
};

Discovery::Discovery(std::shared_ptr<RestClient> client) : client_(std::move(client)) {}

// Both caches must go together: Load rebuilds `preferred` through Resources, which would otherwise
// answer from the old lists.
void Discovery::Invalidate() {
  std::lock_guard lock(mu_);
  cache_.reset();
  gv_cache_.clear();
}

// Not cached: each call asks the server. WithCodeOf passes the code of the inner error on to the
// wrapping one.
asio::awaitable<Result<ServerVersion>> Discovery::Version() {
  auto v = co_await client_->GetRaw("/version");
  if (!v) co_return Error("unable to get the server version", v.error()).WithCodeOf(v.error());
  if (!v->is_object()) co_return Error("unable to get the server version: not an object");
  ServerVersion sv;
  sv.raw = v->get_object();
  sv.major = Str(sv.raw, "major");
  sv.minor = Str(sv.raw, "minor");
  sv.git_version = Str(sv.raw, "gitVersion");
  sv.platform = Str(sv.raw, "platform");
  co_return sv;
}

asio::awaitable<Result<std::vector<ApiGroup>>> Discovery::Groups() {
  auto cache = co_await Load(false);
  if (!cache) co_return cache.error();
  co_return (*cache)->groups;
}

// `gv` is taken by value because the coroutine still needs it after suspending, as the cache key.
// A failed fetch is not stored, so the next call tries again.
asio::awaitable<Result<std::vector<ApiResource>>> Discovery::Resources(std::string gv) {
  {
    std::lock_guard lock(mu_);
    if (auto it = gv_cache_.find(gv); it != gv_cache_.end()) co_return it->second;
  }
  // The core group lives under its own root: "v1" becomes "/api/v1", "apps/v1" becomes
  // "/apis/apps/v1".
  std::string path = gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
  auto doc = co_await client_->GetRaw(path);
  if (!doc)
    co_return Error("unable to retrieve the complete list of server APIs: " + gv, doc.error())
        .WithCodeOf(doc.error());
  auto list = ParseResourceList(*doc);
  if (!list) co_return list.error();
  std::lock_guard lock(mu_);
  gv_cache_[gv] = *list;
  co_return std::move(*list);
}

asio::awaitable<Result<std::shared_ptr<const Discovery::Cache>>> Discovery::Load(bool refresh) {
  if (!refresh) {
    std::lock_guard lock(mu_);
    if (cache_) co_return cache_;
  } else {
    Invalidate();
  }
  auto cache = std::make_shared<Cache>();
  auto api = co_await client_->GetRaw("/api");
  if (!api)
    co_return Error("couldn't get current server API group list", api.error())
        .WithCodeOf(api.error());
  if (api->is_object()) {
    ApiGroup core;
    for (const auto& v : Strs(api->get_object(), "versions")) core.versions.push_back(v);
    // The core list is read without a preferred version, so the first one listed is taken. The
    // core group is added before the others, which gives MatchResource its core-first order.
    if (!core.versions.empty()) core.preferred_version = core.versions.front();
    cache->groups.push_back(std::move(core));
  }
  auto apis = co_await client_->GetRaw("/apis");
  if (!apis)
    co_return Error("couldn't get current server API group list", apis.error())
        .WithCodeOf(apis.error());
  if (apis->is_object())
    if (const json::value* gs = apis->get_object().if_contains("groups"); gs && gs->is_array())
      for (const auto& g : gs->get_array()) {
        if (!g.is_object()) continue;
        ApiGroup group;
        group.name = Str(g.get_object(), "name");
        if (const json::value* vs = g.get_object().if_contains("versions"); vs && vs->is_array())
          for (const auto& v : vs->get_array())
            if (v.is_object()) group.versions.push_back(Str(v.get_object(), "version"));
        if (const json::value* pv = g.get_object().if_contains("preferredVersion");
            pv && pv->is_object())
          group.preferred_version = Str(pv->get_object(), "version");
        if (group.preferred_version.empty() && !group.versions.empty())
          group.preferred_version = group.versions.front();
        cache->groups.push_back(std::move(group));
      }
  for (const auto& g : cache->groups) {
    if (g.preferred_version.empty()) continue;
    std::string gv = g.name.empty() ? g.preferred_version : g.name + "/" + g.preferred_version;
    auto list = co_await Resources(gv);
    if (!list) continue;  // one broken group-version does not hide the others
    // `list` is this call's own copy, so moving entries out of it leaves gv_cache_ intact.
    for (auto& r : *list)
      if (!r.IsSubresource()) cache->preferred.push_back(std::move(r));
  }
  std::lock_guard lock(mu_);
  cache_ = cache;
  co_return std::shared_ptr<const Cache>(cache);
}

asio::awaitable<Result<std::vector<ApiResource>>> Discovery::PreferredResources() {
  auto cache = co_await Load(false);
  if (!cache) co_return cache.error();
  co_return (*cache)->preferred;
}

// With a version, the list of exactly that group-version is searched and an empty group means
// core. Without one, the preferred versions are searched and an empty group means any.
asio::awaitable<Result<ApiResource>> Discovery::ForKind(std::string group, std::string version,
                                                        std::string kind) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<ApiResource> hit;
    if (!version.empty()) {
      std::string gv = group.empty() ? version : group + "/" + version;
      auto list = co_await Resources(gv);
      // A failed fetch counts as a miss: it gets the second attempt and then ends as kNotFound.
      if (list) hit = MatchKind(*list, group, version, kind);
    } else {
      auto cache = co_await Load(attempt > 0);
      if (!cache) co_return cache.error();
      hit = MatchKind((*cache)->preferred, group.empty() ? "*" : group, "", kind);
    }
    if (hit) co_return *hit;
    // Lets the second attempt see a kind that was registered after the caches were filled. The
    // branch with a version depends on this, since Resources has no refresh flag.
    if (attempt == 0) Invalidate();
  }
  std::string gvk =
      (group.empty() ? "" : group + "/") + (version.empty() ? "" : version + ", ") + "Kind=" + kind;
  co_return Error("no matches for kind \"" + kind + "\" in group \"" + group + "\"")
      .WithCode(zx::ErrorCode::kNotFound);
}

// Searches preferred versions alone, so "deploy.v1beta1.apps" is found only if v1beta1 is the
// version preferred for "apps".
asio::awaitable<Result<ApiResource>> Discovery::ForResource(std::string name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto cache = co_await Load(attempt > 0);
    if (!cache) co_return cache.error();
    if (auto hit = MatchResource((*cache)->preferred, name)) co_return *hit;
  }
  co_return Error("the server doesn't have a resource type \"" + name + "\"")
      .WithCode(zx::ErrorCode::kNotFound);
}

}  // namespace zx::kube
