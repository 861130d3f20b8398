/*
 * Searches the standard Kubernetes types of a cluster for objects matching typed words. A search
 * takes the listable types from the discovery cache, narrows them when an option or word names a
 * type, matches lists already cached, and starts coroutine tasks, at most ten at a time, that page
 * through the rest. The tasks share one mutex-guarded state with the searching thread, which waits
 * until they finish or the deadline passes, then ranks the hits by name and cuts them to the
 * limit. Collections that fit one page are cached for later searches. The duration formatting at
 * the end stands apart from this.
 */
#include "pkg/search/search.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <optional>

#include <boost/json/array.hpp>

#include "pkg/logger/logger.h"
#include "pkg/searchindex/name_rank.h"
#include "zx/base/ascii.h"
#include "zx/kube/discovery.h"

namespace zephranox::search {
namespace asio = boost::asio;
namespace json = boost::json;
namespace kube = zx::kube;
using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = zx::LowerAscii(c);
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The term must already be in lower case, as SplitSearchTerms leaves it; only the text is lowered
// here. An empty term is found in any text.
bool LowerContains(std::string_view text, std::string_view lowered_term) {
  return Lower(text).find(lowered_term) != std::string::npos;
}

const json::object* MetadataOf(const json::object& item) {
  const json::value* md = item.if_contains("metadata");
  return md && md->is_object() ? &md->get_object() : nullptr;
}

// The view points into the object's own string, so it is valid only while that object lives
// unchanged. A null object, a missing key and a non-text value all give an empty view, so the
// result of MetadataOf can be passed in unchecked.
std::string_view TextMember(const json::object* o, std::string_view key) {
  if (!o) return {};
  const json::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// A map of texts; none when it is not one.
const json::object* TextMap(const json::object* md, std::string_view key) {
  if (!md) return nullptr;
  const json::value* v = md->if_contains(key);
  if (!v || !v->is_object()) return nullptr;
  // A single non-text value rejects the whole map, so callers may use get_string() on every value.
  for (const auto& kv : v->get_object())
    if (!kv.value().is_string()) return nullptr;
  return &v->get_object();
}

// A term matches if it occurs in the name, the namespace, "namespace/name", the type's plural, or
// a label or annotation key or value. Because of the plural, "pods" matches every pod, so a type
// word in the query does not rule out the objects of that type.
bool ResourceMatchesTerm(const json::object* md, std::string_view term,
                         const APIResource& resource) {
  if (LowerContains(TextMember(md, "name"), term)) return true;
  if (LowerContains(TextMember(md, "namespace"), term)) return true;
  // "shop/web" names the namespace and (the start of) the name.
  if (term.find('/') != std::string_view::npos &&
      LowerContains(
          std::string(TextMember(md, "namespace")) + "/" + std::string(TextMember(md, "name")),
          term))
    return true;
  if (LowerContains(resource.Resource, term)) return true;
  for (const char* map : {"labels", "annotations"}) {
    if (const json::object* m = TextMap(md, map)) {
      for (const auto& kv : *m)
        if (LowerContains(kv.key(), term) || LowerContains(kv.value().get_string(), term))
          return true;
    }
  }
  return false;
}

const zx::JsonSchema<SearchOptions> kSchema =
    zx::JsonSchema<SearchOptions>()
        .Field("query", &SearchOptions::Query)
        .Field("limit", &SearchOptions::Limit)
        .Field("clusterKey", &SearchOptions::ClusterKey)
        .Field("resourceType", &SearchOptions::ResourceType)
        .Field("namespaces", &SearchOptions::Namespaces);

}  // namespace

const zx::JsonSchema<SearchOptions>& SearchOptions::Schema() { return kSchema; }

json::object ToJson(const SearchResult& r) {
  return json::object{{"namespace", r.Namespace},       {"group", r.Group},
                      {"version", r.Version},           {"resourceType", r.ResourceType},
                      {"resourceName", r.ResourceName}, {"namespaced", r.Namespaced}};
}

json::array ToJson(const std::vector<SearchResult>& results) {
  json::array out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(ToJson(r));
  return out;
}

// The types a search can cover, by API group, with "" for the core group. Discovery keeps only
// types of this table that the cluster serves, so a type missing here is not searched.
const std::vector<std::pair<std::string, std::vector<std::string>>>& StandardResources() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"",
       {"pods", "configmaps", "secrets", "services", "endpoints", "nodes", "namespaces", "events",
        "persistentvolumes", "persistentvolumeclaims", "resourcequotas", "serviceaccounts"}},
      {"apps", {"deployments", "statefulsets", "daemonsets", "replicasets"}},
      {"batch", {"jobs", "cronjobs"}},
      {"autoscaling", {"horizontalpodautoscalers"}},
      {"networking.k8s.io", {"ingresses", "ingressclasses", "networkpolicies"}},
      {"storage.k8s.io", {"storageclasses"}},
      {"rbac.authorization.k8s.io",
       {"clusterroles", "clusterrolebindings", "roles", "rolebindings"}},
  };
  return table;
}

// Gives the lowercase words of the query: "  Web shop " becomes {"web", "shop"}, and a blank query
// gives no terms.
std::vector<std::string> SplitSearchTerms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && IsSpace(query[i])) ++i;
    std::size_t start = i;
    while (i < query.size() && !IsSpace(query[i])) ++i;
    if (i > start) terms.push_back(Lower(query.substr(start, i - start)));
  }
  return terms;
}

bool HasVerb(const std::vector<std::string>& verbs, std::string_view verb) {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// Finds which standard types the cluster serves and can list. The group list must be readable, but
// single group-versions may fail: they are returned in failed_group_versions beside the types that
// were found. With `only`, just the group-versions in it are asked.
asio::awaitable<zx::Result<Discovered>> DiscoverStandardResources(
    std::shared_ptr<kube::RestClient> client, std::optional<std::set<std::string>> only) {
  kube::Discovery discovery(client);
  auto groups = co_await discovery.Groups();
  if (!groups)
    co_return groups.error().Wrap("failed to get server groups").WithCodeOf(groups.error());
  Discovered out;
  std::size_t asked = 0;
  std::optional<zx::Error> first_failure;
  for (const auto& [group, names] : StandardResources()) {
    std::string version;
    if (group.empty()) {
      version = "v1";
    } else {
      // The first version a group lists is taken: "apps" listing "v1" gives "apps/v1". A group the
      // cluster lacks leaves the version empty and is skipped, counting neither as asked nor as
      // failed.
      for (const auto& g : *groups)
        if (g.name == group && !g.versions.empty()) version = g.versions.front();
    }
    if (version.empty()) continue;
    const std::string gv = group.empty() ? version : group + "/" + version;
    if (only && !only->count(gv)) continue;
    ++asked;
    auto list = co_await discovery.Resources(gv);
    if (!list) {
      Log(LevelInfo, {{"groupVersion", gv}}, list.error(), "group/version not available");
      out.failed_group_versions.push_back(gv);
      if (!first_failure) first_failure = list.error();
      continue;
    }
    for (const auto& r : *list) {
      if (r.IsSubresource() || !HasVerb(r.verbs, "list")) continue;
      if (std::find(names.begin(), names.end(), r.name) == names.end()) continue;
      out.resources.push_back(APIResource{group, version, r.name, r.kind, r.namespaced});
    }
  }
  // Not one group-version answered (credentials expired, rights lost): that is the cluster
  // refusing, not a cluster without types. Asked again for some only, the cache keeps the rest.
  if (!only && asked > 0 && out.failed_group_versions.size() == asked)
    co_return first_failure->Wrap("failed to get server resources").WithCodeOf(*first_failure);
  co_return out;
}

// DiscoveryCache ------------------------------------------------------------------------------

struct DiscoveryCache::Entry {
  std::mutex mu;
  bool filled = false;                          // guarded by mu
  std::chrono::steady_clock::time_point at;     // guarded by mu
  std::vector<APIResource> resources;           // guarded by mu
  std::set<std::string> failed_group_versions;  // guarded by mu
};

DiscoveryCache::DiscoveryCache(std::chrono::steady_clock::duration ttl) : ttl_(ttl) {}

// mu_ is held only for this look-up, not for the discovery that follows. The shared pointer keeps
// the entry alive for its caller even if Clear empties the list meanwhile.
std::shared_ptr<DiscoveryCache::Entry> DiscoveryCache::EntryFor(const std::string& host) {
  std::lock_guard lk(mu_);
  for (auto& [h, e] : entries_)
    if (h == host) return e;
  entries_.emplace_back(host, std::make_shared<Entry>());
  return entries_.back().second;
}

void DiscoveryCache::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

// The entry's own lock is held through the cluster requests, so callers for the same host wait for
// one discovery while other hosts go on. A fresh complete entry is returned as it is, a fresh one
// with failed group-versions asks for those only, and anything else is discovered from the start.
zx::Result<std::vector<APIResource>> DiscoveryCache::Get(
    const std::shared_ptr<kube::RestClient>& client) {
  std::shared_ptr<Entry> entry = EntryFor(client->config().host);
  std::lock_guard lk(entry->mu);
  const auto now = std::chrono::steady_clock::now();
  const bool fresh = entry->filled && now - entry->at < ttl_;
  if (fresh && entry->failed_group_versions.empty()) return entry->resources;
  auto exec = client->transport().executor();
  if (fresh) {
    // Only the group-versions that failed last time.
    auto more = Await(exec, DiscoverStandardResources(client, entry->failed_group_versions));
    if (!more) return more.error();
    // If batch/v1 failed before and answers now, its types are appended and it leaves the failed
    // set. It had added no types earlier, so nothing is repeated. `at` is left alone, so the entry
    // still expires as a whole at its first time.
    entry->failed_group_versions = {more->failed_group_versions.begin(),
                                    more->failed_group_versions.end()};
    for (auto& r : more->resources) entry->resources.push_back(std::move(r));
    return entry->resources;
  }
  auto found = Await(exec, DiscoverStandardResources(client));
  // A failure is returned without being stored, so the next call asks the cluster again.
  if (!found) return found.error();
  entry->filled = true;
  entry->at = now;
  entry->resources = std::move(found->resources);
  entry->failed_group_versions = {found->failed_group_versions.begin(),
                                  found->failed_group_versions.end()};
  return entry->resources;
}

DiscoveryCache& SharedDiscoveryCache() {
  static DiscoveryCache cache;
  return cache;
}

// ListCache ------------------------------------------------------------------------------------

ListCache::ListCache(std::chrono::steady_clock::duration validity) : validity_(validity) {}

// Null means a miss; a cached empty list is still a hit. An empty `ns` is the key of a list over
// the whole cluster. The items are shared and const, so the caller can read them after the lock is
// released.
ListCache::Items ListCache::Get(const Client& client, const APIResource& resource,
                                const std::string& ns) {
  std::lock_guard lk(mu_);
  // The key holds the client's raw address, which a later client could reuse once the first is
  // freed. Comparing the locked weak owner with the caller's client rules out such a stale match.
  auto it =
      entries_.find(Key{client.get(), resource.Group, resource.Version, resource.Resource, ns});
  if (it == entries_.end() || it->second.owner.lock() != client ||
      std::chrono::steady_clock::now() - it->second.at >= validity_)
    return nullptr;
  return it->second.items;
}

void ListCache::Put(const Client& client, const APIResource& resource, const std::string& ns,
                    Items items) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // Each store also sweeps out entries that have expired or whose client is gone, so lists that
  // are not asked for again do not pile up.
  std::erase_if(entries_, [&](const auto& e) {
    return now - e.second.at >= validity_ || e.second.owner.expired();
  });
  entries_[Key{client.get(), resource.Group, resource.Version, resource.Resource, ns}] =
      Entry{client, std::move(items), now};
}

// Forgets a type's lists in every namespace and under every version, since neither is compared.
void ListCache::Drop(const Client& client, const APIResource& resource) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& e) {
    const Key& k = e.first;  // owner, group, version, plural, namespace
    return std::get<0>(k) == client.get() && std::get<1>(k) == resource.Group &&
           std::get<3>(k) == resource.Resource;
  });
}

void ListCache::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

ListCache& SharedListCache() {
  static ListCache cache;
  return cache;
}

// Narrowing and matching ------------------------------------------------------------------------

namespace {

// An exact name wins alone: "roles" gives only roles. Without one, every type containing the text
// is taken: "role" gives roles, rolebindings, clusterroles and clusterrolebindings.
std::vector<APIResource> FilterResourcesByType(const std::vector<APIResource>& resources,
                                               std::string_view term) {
  if (term.empty()) return {};
  const std::string t = Lower(term);
  for (const auto& r : resources)
    if (Lower(r.Resource) == t) return {r};
  std::vector<APIResource> out;
  for (const auto& r : resources)
    if (Lower(r.Resource).find(t) != std::string::npos) out.push_back(r);
  return out;
}

}  // namespace

// An explicit type is used when given; otherwise the first term that names a type decides, so "web
// pods" searches only pods. When nothing fits, including an unknown explicit type, all types are
// searched.
std::vector<APIResource> NarrowByType(const std::vector<APIResource>& resources,
                                      std::string_view resource_type,
                                      const std::vector<std::string>& terms) {
  std::vector<APIResource> chosen;
  if (!resource_type.empty()) {
    chosen = FilterResourcesByType(resources, resource_type);
  } else {
    for (const auto& term : terms) {
      chosen = FilterResourcesByType(resources, term);
      if (!chosen.empty()) break;
    }
  }
  return chosen.empty() ? resources : chosen;
}

// Every term must match, though each may do so in a different field. Without terms every item
// matches, which turns the search into a plain listing.
bool ResourceMatchesAllTerms(const json::object& item, const std::vector<std::string>& terms,
                             const APIResource& resource) {
  const json::object* md = MetadataOf(item);
  for (const auto& term : terms)
    if (!ResourceMatchesTerm(md, term, resource)) return false;
  return true;
}

// The live search ------------------------------------------------------------------------------

void RankByName(std::vector<SearchResult>& hits, std::string_view query) {
  // A query with nothing to rank by leaves the hits in the order they were gathered.
  const searchindex::TypedName typed(query);
  if (typed.empty()) return;
  std::vector<std::pair<searchindex::NameRank, SearchResult>> ranked;
  ranked.reserve(hits.size());
  // std::move is only a cast here; the hit is moved when the pair is built, after RankOf has read
  // its fields.
  for (auto& h : hits)
    ranked.emplace_back(searchindex::RankOf(typed, h.ResourceName, h.Namespace, h.ResourceType),
                        std::move(h));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i] = std::move(ranked[i].second);
}

namespace {

constexpr int64_t kPageSize = 5000;

// What the list tasks of one search share with it; it outlives a search that gave up waiting.
struct SearchState {
  // Guards the members marked below. `limit` needs no guard, as it is set before the first task
  // starts and only read afterwards.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SearchResult> hits;  // guarded by mu
  int running = 0;                 // guarded by mu
  int limit = 0;
  // Lists (or cached lists) that answered, and the first failure: a search of which no list
  // answered could not read the cluster.
  int answered = 0;                  // guarded by mu
  std::optional<zx::Error> failure;  // guarded by mu
};

// The hits among listed items: in namespace `ns`, or each in its own when it is null.
std::vector<SearchResult> CollectHits(const json::array& items,
                                      const std::vector<std::string>& terms,
                                      const APIResource& resource, const std::string* ns) {
  std::vector<SearchResult> found;
  for (const auto& v : items) {
    if (!v.is_object() || !ResourceMatchesAllTerms(v.get_object(), terms, resource)) continue;
    const json::object* md = MetadataOf(v.get_object());
    found.push_back(SearchResult{
        ns ? *ns : std::string(TextMember(md, "namespace")), resource.Group, resource.Version,
        resource.Resource, std::string(TextMember(md, "name")), ns ? true : resource.Namespaced});
  }
  return found;
}

// Lists one type (in each namespace, or everywhere) and appends the matching objects; a list
// of one page goes into the cache for the searches that follow.
asio::awaitable<void> SearchType(std::shared_ptr<kube::RestClient> client, APIResource resource,
                                 std::vector<std::string> terms,
                                 std::vector<std::string> namespaces,
                                 std::shared_ptr<SearchState> state, ListCache* cache) {
  kube::ListOptions options;
  // Matching reads only metadata and the type's plural, so metadata lists are enough. The
  // coroutine's parameters are values because it may still run after its search has returned at
  // the deadline.
  options.accept = kube::kMetadataListAccept;
  kube::ResourceClient rc = client->Resource(resource.gvr());
  // The hits of one page; a whole collection in it is kept.
  auto collect = [&](json::object& list, const std::string* ns, bool whole) {
    json::value* items = list.if_contains("items");
    if (!items || !items->is_array()) return std::vector<SearchResult>{};
    // Matching must come before the cache store, which moves the array out of the response.
    auto hits = CollectHits(items->get_array(), terms, resource, ns);
    if (whole && cache)
      cache->Put(client, resource, ns ? *ns : std::string(),
                 std::make_shared<const json::array>(std::move(items->get_array())));
    return hits;
  };
  // Tells whether the limit is reached; a limit of 0 means none and gives false.
  auto append = [&](std::vector<SearchResult> found) {
    std::lock_guard lk(state->mu);
    for (auto& f : found) state->hits.push_back(std::move(f));
    return state->limit > 0 && static_cast<int>(state->hits.size()) >= state->limit;
  };
  // Pages of 5000, each matched and dropped before the next: the memory of a search stays
  // near one page per type however large the collections are.
  options.limit = kPageSize;
  auto next_token = [](const json::object& list) {
    const json::value* md = list.if_contains("metadata");
    if (!md || !md->is_object()) return std::string();
    const json::value* c = md->get_object().if_contains("continue");
    return c && c->is_string() ? std::string(c->get_string()) : std::string();
  };
  if (namespaces.empty() || !resource.Namespaced) {
    for (;;) {
      auto list = co_await rc.List(options);
      if (!list) {
        Log(LevelError, {{"resource", resource.Resource}}, list.error(),
            "searching cluster-wide resources");
        std::lock_guard lk(state->mu);
        // The first failure is kept for the case that no list answers; hits from earlier pages
        // stay.
        if (!state->failure) state->failure = list.error();
        co_return;
      }
      {
        // This lock ends with its block because append() locks the same mutex, which is not
        // recursive.
        std::lock_guard lk(state->mu);
        ++state->answered;
      }
      // Read before the token is replaced. Only a first page without a continue token is the whole
      // collection; caching any other page would make later searches miss objects.
      const bool first = options.continue_token.empty();
      std::string next = next_token(*list);
      append(collect(*list, nullptr, first && next.empty()));
      options.continue_token = std::move(next);
      if (options.continue_token.empty()) co_return;
    }
  }
  for (const auto& ns : namespaces) {
    kube::ResourceClient in_ns = rc.Namespace(ns);
    // A token left over from the previous namespace belongs to another list and must not be sent
    // with this one.
    options.continue_token.clear();
    bool full = false;
    for (;;) {
      auto list = co_await in_ns.List(options);
      if (!list) {
        Log(LevelError, {{"resource", resource.Resource}, {"namespace", ns}}, list.error(),
            "searching namespaced resources");
        std::lock_guard lk(state->mu);
        if (!state->failure) state->failure = list.error();
        break;
      }
      {
        std::lock_guard lk(state->mu);
        ++state->answered;
      }
      const bool first = options.continue_token.empty();
      std::string next = next_token(*list);
      full = append(collect(*list, &ns, first && next.empty()));
      options.continue_token = std::move(next);
      if (full || options.continue_token.empty()) break;
    }
    if (full) break;
  }
}

}  // namespace

// Blocks the caller until the tasks end or the deadline passes, and returns the hits found by
// then. An error comes back only when discovery failed or nothing could be read.
zx::Result<std::vector<SearchResult>> Controller::Search(
    const SearchOptions& options, std::chrono::steady_clock::time_point deadline) {
  auto resources = cache_.Get(client_);
  if (!resources) return resources.error().Wrap("failed to get standard resources");
  const std::vector<std::string> terms = SplitSearchTerms(options.Query);
  const std::vector<APIResource> chosen = NarrowByType(*resources, options.ResourceType, terms);

  // Shared with the tasks, so those still running when this function returns have somewhere valid
  // to write.
  auto state = std::make_shared<SearchState>();
  // With words, every match is gathered and the limit cut after ranking: stopping at the
  // first hits could leave out the object whose name was typed.
  state->limit = terms.empty() ? options.Limit : 0;
  auto exec = client_->transport().executor();
  constexpr int kParallel = 10;
  bool cached = false;  // some type was answered from the lists kept
  // Held through the loop while cached hits are added, and given up while waiting for a slot or
  // starting a task.
  std::unique_lock lk(state->mu);
  for (const auto& resource : chosen) {
    // What the cache holds is matched here; the task lists only the rest.
    const bool everywhere = options.Namespaces.empty() || !resource.Namespaced;
    std::vector<std::string> to_list;
    bool full = false;
    // A list of every namespace answers for any of them.
    if (!everywhere)
      if (ListCache::Items all = lists_.Get(client_, resource, "")) {
        cached = true;
        for (const std::string& ns : options.Namespaces) {
          json::array in_ns;
          for (const auto& v : *all)
            if (v.is_object() && TextMember(MetadataOf(v.get_object()), "namespace") == ns)
              in_ns.push_back(v);
          for (auto& hit : CollectHits(in_ns, terms, resource, &ns))
            state->hits.push_back(std::move(hit));
          if (state->limit > 0 && static_cast<int>(state->hits.size()) >= state->limit) break;
        }
        continue;
      }
    // The empty name is the key under which SearchType stores a cluster-wide list. Once the limit
    // is reached the remaining namespaces are not looked up, and the type is skipped below.
    for (const std::string& ns : everywhere ? std::vector<std::string>{""} : options.Namespaces) {
      ListCache::Items items = full ? nullptr : lists_.Get(client_, resource, ns);
      if (!items) {
        to_list.push_back(ns);
        continue;
      }
      cached = true;
      for (auto& hit : CollectHits(*items, terms, resource, everywhere ? nullptr : &ns))
        state->hits.push_back(std::move(hit));
      full = state->limit > 0 && static_cast<int>(state->hits.size()) >= state->limit;
    }
    if (to_list.empty() || full) continue;
    // A slot of the ten before the task starts.
    if (!state->cv.wait_until(lk, deadline, [&] { return state->running < kParallel; })) break;
    // Counted before the task starts, so the final wait cannot see 0 while a task is still to
    // begin.
    ++state->running;
    lk.unlock();
    // SearchType takes an empty list of namespaces as everywhere; the "" put in above is only a
    // cache key.
    if (everywhere) to_list.clear();
    asio::co_spawn(exec, SearchType(client_, resource, terms, std::move(to_list), state, &lists_),
                   [state](std::exception_ptr) {
                     // Reached after an exception too, which is dropped here, so the slot is given
                     // back either way.
                     std::lock_guard done(state->mu);
                     --state->running;
                     state->cv.notify_all();
                   });
    lk.lock();
  }
  state->cv.wait_until(lk, deadline, [&] { return state->running == 0; });
  // Copied under the lock, not moved, because tasks that outlast the deadline may still append.
  std::vector<SearchResult> hits = state->hits;
  // One answered page or one cached list is enough to return hits, even if other types failed.
  const bool unread = state->answered == 0 && state->failure && !cached;
  std::optional<zx::Error> failure = state->failure;
  lk.unlock();
  if (unread) return failure->Wrap("the cluster could not be read").WithCodeOf(*failure);
  RankByName(hits, options.Query);
  // Also needed without terms, since parallel tasks and whole pages can overshoot the limit.
  if (options.Limit > 0 && static_cast<int>(hits.size()) > options.Limit)
    hits.resize(options.Limit);
  return hits;
}

// Durations ------------------------------------------------------------------------------------

namespace {

// A fixed-point number with its trailing zeros (and a bare point) dropped.
std::string Trimmed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s(buf);
  // 1.500 becomes 1.5 and 2.000 becomes 2; the check for a point keeps the zeros of a whole number
  // such as 100.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

// Picks the unit by size: 1500 ns is "1.5µs" and 90 minutes are "1h30m0s". Hours are the largest
// unit, so 25 hours stay "25h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  if (ns < 0) return "-" + DurationText(std::chrono::nanoseconds(-ns));
  if (ns < 1000) return std::to_string(ns) + "ns";
  // Three decimals here, six for milliseconds and nine for seconds each reach down to one
  // nanosecond.
  if (ns < 1000000) return Trimmed(static_cast<double>(ns) / 1e3, 3) + "µs";
  if (ns < 1000000000) return Trimmed(static_cast<double>(ns) / 1e6, 6) + "ms";
  const int64_t h = ns / 3600000000000LL;
  const int64_t m = (ns / 60000000000LL) % 60;
  const double s = static_cast<double>(ns % 60000000000LL) / 1e9;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes follow hours even when zero: 3605 seconds are "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += Trimmed(s, 9) + "s";
  return out;
}

}  // namespace zephranox::search
