#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "zx/base/json_binding.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// The live resource search: lists the standard resource types of one cluster (metadata only)
// and keeps the objects whose name, namespace, type, labels or annotations hold every word of
// the query. Also the request and hit records that the search index shares, and the
// discovery of the standard types that the index's bulk runs and watchers use.
namespace zephranox::search {

// The search request (the body of the search route).
struct SearchOptions {
  std::string Query;
  int Limit = 0;  // 0 or less: no limit (the index answers 50)
  std::string ClusterKey;
  std::string ResourceType;
  std::vector<std::string> Namespaces;

  static const zx::JsonSchema<SearchOptions>& Schema();
};

// One hit; every member is always written.
struct SearchResult {
  std::string Namespace;
  std::string Group;
  std::string Version;
  std::string ResourceType;
  std::string ResourceName;
  bool Namespaced = false;

  bool operator==(const SearchResult&) const = default;
};
boost::json::object ToJson(const SearchResult& r);
// [] for no hits.
boost::json::array ToJson(const std::vector<SearchResult>& results);

// One searchable resource type as the cluster serves it.
struct APIResource {
  std::string Group;  // "" for the core group
  std::string Version;
  std::string Resource;  // plural
  std::string Kind;
  bool Namespaced = false;

  zx::kube::GroupVersionResource gvr() const { return {Group, Version, Resource}; }
};

// The 27 standard types by API group, in table order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& StandardResources();

// Lower-cased words at runs of white space; none for a blank query.
std::vector<std::string> SplitSearchTerms(std::string_view query);
bool HasVerb(const std::vector<std::string>& verbs, std::string_view verb);

// What discovery found: the standard types the server serves with "list", and the
// group-versions whose resource list could not be read.
struct Discovered {
  std::vector<APIResource> resources;
  std::vector<std::string> failed_group_versions;
};
// Asks the server for its groups (failure: "failed to get server groups: <cause>") and the
// resource lists of the standard groups' first versions; a group-version that fails is logged,
// noted in failed_group_versions and skipped. When every one fails, the first failure is the
// answer ("failed to get server resources: <cause>"). With `only`, just those group-versions are
// asked, and failing all of them is no error.
boost::asio::awaitable<zx::Result<Discovered>> DiscoverStandardResources(
    std::shared_ptr<zx::kube::RestClient> client,
    std::optional<std::set<std::string>> only = std::nullopt);

// The live search's cache of discovered types: one entry per API server host, each with its own
// lock, valid for `ttl`; an entry that missed group-versions asks for those again on its next
// use. Thread-safe.
class DiscoveryCache {
 public:
  explicit DiscoveryCache(std::chrono::steady_clock::duration ttl = std::chrono::minutes(10));
  // Blocks (call it off the client's executor): the entry's lock is held while discovery runs,
  // so searches of one server wait for the first one and other servers go on.
  zx::Result<std::vector<APIResource>> Get(const std::shared_ptr<zx::kube::RestClient>& client);
  // Drops every entry (tests).
  void Clear();

 private:
  struct Entry;
  std::shared_ptr<Entry> EntryFor(const std::string& host);
  std::chrono::steady_clock::duration ttl_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> entries_;  // guarded by mu_
};
// The process's cache.
DiscoveryCache& SharedDiscoveryCache();

// The live search's lists (metadata only) of each cluster client, type and namespace ("" for
// every one), kept for `validity`: the searches of one typing, a keystroke each, list the
// cluster once. Entries belong to the client (its credentials) that listed them; only a
// collection that fits in one page is kept. Thread-safe.
class ListCache {
 public:
  explicit ListCache(std::chrono::steady_clock::duration validity = std::chrono::seconds(5));
  using Items = std::shared_ptr<const boost::json::array>;
  using Client = std::shared_ptr<zx::kube::RestClient>;
  // The items `client` listed less than `validity` ago; none otherwise.
  Items Get(const Client& client, const APIResource& resource, const std::string& ns);
  void Put(const Client& client, const APIResource& resource, const std::string& ns, Items items);
  // Drops what `client` listed of the type (group and plural name, any version) in every
  // namespace: the type changed since, and its next search lists it again.
  void Drop(const Client& client, const APIResource& resource);
  // Drops every entry (tests).
  void Clear();

 private:
  using Key = std::tuple<const void*, std::string, std::string, std::string, std::string>;
  struct Entry {
    std::weak_ptr<zx::kube::RestClient> owner;  // a client made later at the same address is
                                                // another one
    Items items;
    std::chrono::steady_clock::time_point at;
  };
  const std::chrono::steady_clock::duration validity_;
  std::mutex mu_;
  std::map<Key, Entry> entries_;  // guarded by mu_; stale entries dropped on Put
};
// The process's cache.
ListCache& SharedListCache();

// Narrowing by type: with `resource_type`, the type of that name (without case) or else every
// type whose name holds it; without, the first term that names types so. Empty: every type.
std::vector<APIResource> NarrowByType(const std::vector<APIResource>& resources,
                                      std::string_view resource_type,
                                      const std::vector<std::string>& terms);
// Whether every term occurs (lower-cased) in the object's name, namespace, the type's plural
// name, a label key or value, or an annotation key or value. No terms: true.
bool ResourceMatchesAllTerms(const boost::json::object& item, const std::vector<std::string>& terms,
                             const APIResource& resource);

// Orders the hits by how their names answer the query, as the index does (name_rank.h): named
// so, then beginning with it, then holding it, objects before Events; the others keep their
// order.
void RankByName(std::vector<SearchResult>& hits, std::string_view query);

// One live search over a cluster's REST client. Made per request.
class Controller {
 public:
  explicit Controller(std::shared_ptr<zx::kube::RestClient> client,
                      DiscoveryCache& cache = SharedDiscoveryCache(),
                      ListCache& lists = SharedListCache())
      : client_(std::move(client)), cache_(cache), lists_(lists) {}

  // Discovers the types (error "failed to get standard resources: <cause>"), narrows them and
  // lists each once (10 at a time, metadata only; a list the cache holds is not asked for
  // again), keeping the matching objects. A list that fails or is not done by `deadline` is
  // logged and gives no hits. Hits whose names answer the query come first (RankByName), the
  // others in the order the lists completed; then cut to Limit when it is above 0.
  zx::Result<std::vector<SearchResult>> Search(const SearchOptions& options,
                                               std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<zx::kube::RestClient> client_;
  DiscoveryCache& cache_;
  ListCache& lists_;
};

// Runs a coroutine on `executor` and waits for its result, from a thread that is not one of
// the executor's own.
template <typename T>
T Await(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(
      *boost::asio::co_spawn(executor, wrapped(std::move(task)), boost::asio::use_future).get());
}

// A duration as the replies show it: "850µs", "1.5ms", "2.25s", "1m3s", "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace zephranox::search
