#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/search/search.h"
#include "pkg/searchindex/controller.h"
#include "pkg/searchindex/index.h"
#include "zx/base/json_binding.h"
#include "zx/kube/rest_client.h"

// The bulk indexer and the index query.
namespace zephranox::searchindex {

struct IndexOptions {
  std::string Action;  // "rebuild" or "refresh"
  std::vector<std::string> ResourceTypes;
  std::vector<std::string> Namespaces;
  bool Async = false;

  static const zx::JsonSchema<IndexOptions>& Schema();
};

// How a run reports and stops.
struct RunHooks {
  // True once the run should end (checked before each type).
  std::function<bool()> cancelled;
  // The share of types done, 0 to 99, after each type.
  std::function<void(int)> progress;
  // Ends a list under way when cancelled (the run then ends as cancelled).
  std::shared_ptr<zx::kube::Cancellation> cancel;
};

constexpr std::size_t kBatchSize = 1000;

// Fills an index from a cluster: the standard types it serves, listed with metadata only
// (cluster-wide, or in each requested namespace), written in batches of 1000.
class Indexer {
 public:
  Indexer(std::shared_ptr<Index> index, std::shared_ptr<zx::kube::RestClient> client)
      : index_(std::move(index)), client_(std::move(client)) {}

  // One run: each type's documents become what its list returns, the documents of the types
  // it listed that it did not see being removed in one transaction at the end. "rebuild"
  // (`rebuild` true) also has the watches list again; "refresh" lets them resume, unless the
  // cluster is not the one the index was made from (ClusterIdentity), when every document is
  // written anew and the watches list again too. Blocks; call it off the client's executor.
  zx::Result<IndexStats> IndexAllResources(const IndexOptions& opts, bool rebuild,
                                           const RunHooks& hooks = {});

  zx::Result<std::vector<search::APIResource>> GetStandardResources();

 private:
  // Lists one type in `ns` ("" for everywhere) and writes its documents; the count written.
  // `write_failed` tells a failure of the index's own file from one of the list.
  zx::Result<uint64_t> IndexList(const search::APIResource& resource, const std::string& ns,
                                 int64_t generation, bool replace, bool& write_failed);

  std::shared_ptr<Index> index_;
  std::shared_ptr<zx::kube::RestClient> client_;
  std::shared_ptr<zx::kube::Cancellation> cancel_;  // of the run under way
};

// The uid of the cluster's kube-system namespace: what tells a cluster made anew under the same
// context from the one an index was made from. Empty when the cluster does not say (no such
// namespace, or no right to read it); an error when the cluster cannot be asked.
boost::asio::awaitable<zx::Result<std::string>> ClusterIdentity(
    std::shared_ptr<zx::kube::RestClient> client);

// Types whose plural names (without case) are in `types`; every type when it is empty.
std::vector<search::APIResource> FilterResourceTypes(
    const std::vector<search::APIResource>& resources, const std::vector<std::string>& types);

// The index query of a search request: each query word analysed into one alternative of
// terms (a word that analyses to nothing is dropped), the type and the namespaces as keywords.
// The last term of the last word matches as a prefix and is kept even when it is a stop word;
// a query whose every word analyses to nothing matches nothing. The whole query is also the
// text that names are ranked by.
IndexQuery BuildQuery(const search::SearchOptions& opts);

}  // namespace zephranox::searchindex
