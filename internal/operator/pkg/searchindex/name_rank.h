#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How well an object's name answers what is being typed: the ranking of names that the index's
// query and the live search share. A name that begins with the typed text comes first, one that
// holds it next; the typed text may name the namespace too ("shop/web", "shop web", "web shop").
// Among equals, an object comes before Events (an Event is about some object and is named after
// it, "<name>.<hex>"), a workload before the objects a chart names after it (its Service, then
// its ConfigMaps, Secrets, ServiceAccount, Endpoints and the like), and a shorter name before a
// longer one.
namespace zephranox::searchindex {

enum class NameMatch { kExact = 0, kBegins = 1, kHolds = 2, kNone = 3 };

// What one text typed asks of names, made once per query.
class TypedName {
 public:
  explicit TypedName(std::string_view typed);

  bool empty() const { return alternatives_.empty(); }
  // The lower-cased words whose names a store looks up: each word of the text, split at white
  // space and "/".
  const std::vector<std::string>& words() const { return words_; }

  NameMatch Match(std::string_view name, std::string_view ns) const;

 private:
  struct Alternative {
    std::string ns;          // empty: any namespace
    bool ns_prefix = false;  // the namespace is the word being typed: it may be a prefix
    std::vector<std::string> name_words;
  };
  std::vector<Alternative> alternatives_;
  std::vector<std::string> words_;
};

// The sort key of one hit: smaller ranks first.
struct NameRank {
  NameMatch match = NameMatch::kNone;
  bool event = false;
  int kind = 0;  // KindTier of the type, only for a match
  std::size_t length = 0;  // of the name, only for a match (the rest keep their order)

  auto operator<=>(const NameRank&) const = default;
};

// 0 for workloads (Deployments, StatefulSets, DaemonSets, CronJobs, Jobs, Pods), 1 for what
// serves them to users (Services, Ingresses), 3 for what a chart names after a workload to
// configure or wire it (ConfigMaps, Secrets, ServiceAccounts, Endpoints, EndpointSlices, roles
// and their bindings, PodDisruptionBudgets, autoscalers, Leases), 2 for every other type.
int KindTier(std::string_view resource_type);

NameRank RankOf(const TypedName& typed, std::string_view name, std::string_view ns,
                std::string_view resource_type);

}  // namespace zephranox::searchindex
