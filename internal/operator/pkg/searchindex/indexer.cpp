/*
 * Fills the index from what a cluster lists, and turns a search request into the query the index
 * runs. A run in IndexAllResources discovers the types, narrows them with FilterResourceTypes,
 * settles which cluster it is talking to, and opens a generation. IndexList then writes each
 * type's documents under that generation, and documents the run did not meet are removed only
 * after the last type, so a run that returns early removes nothing. IndexList takes its
 * cancellation from cancel_, which the run sets first. BuildQuery stands apart: it uses only the
 * search options and the analyzer.
 */
#include "pkg/searchindex/indexer.h"

#include <set>

#include "pkg/logger/logger.h"
#include "pkg/searchindex/analyzer.h"
#include "zx/base/ascii.h"
#include "zx/kube/api_error.h"

namespace zephranox::searchindex {
namespace json = boost::json;
namespace kube = zx::kube;
using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;
using search::APIResource;

namespace {

// Built during static initialisation, so code in other source files must not call
// IndexOptions::Schema() from its own static initialisers: the order between files is not fixed.
const zx::JsonSchema<IndexOptions> kSchema =
    zx::JsonSchema<IndexOptions>()
        .Field("action", &IndexOptions::Action)
        .Field("resourceTypes", &IndexOptions::ResourceTypes)
        .Field("namespaces", &IndexOptions::Namespaces)
        .Field("async", &IndexOptions::Async);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = zx::LowerAscii(c);
  return out;
}

}  // namespace

const zx::JsonSchema<IndexOptions>& IndexOptions::Schema() { return kSchema; }

std::vector<APIResource> FilterResourceTypes(const std::vector<APIResource>& resources,
                                             const std::vector<std::string>& types) {
  if (types.empty()) return resources;
  // A set, so repeated names and names that differ only in case count once: {"Pods", "pods"}
  // selects pods a single time. The result keeps the order of `resources`, and a name that fits no
  // type is dropped without an error.
  std::set<std::string> wanted;
  for (const auto& t : types) wanted.insert(Lower(t));
  std::vector<APIResource> out;
  for (const auto& r : resources)
    if (wanted.count(Lower(r.Resource))) out.push_back(r);
  return out;
}

zx::Result<std::vector<APIResource>> Indexer::GetStandardResources() {
  auto found =
      search::Await(client_->transport().executor(), search::DiscoverStandardResources(client_));
  if (!found) return found.error();
  return std::move(found->resources);
}

boost::asio::awaitable<zx::Result<std::string>> ClusterIdentity(
    std::shared_ptr<kube::RestClient> client) {
  // Named first (the options too): a temporary inside co_await is destroyed twice by g++ 12.
  const kube::ResourceClient namespaces = client->Resource({"", "v1", "namespaces"});
  const kube::GetOptions options;
  auto ns = co_await namespaces.Get("kube-system", options);
  if (!ns) {
    if (kube::IsNotFound(ns.error()) || kube::IsForbidden(ns.error())) co_return std::string();
    co_return ns.error().Wrap("failed to read the kube-system namespace");
  }
  // Missing metadata, or a uid that is not a string, gives the same empty identity as a refused
  // read; the caller gets a success in each case.
  const json::value* md = ns->if_contains("metadata");
  const json::value* uid = md && md->is_object() ? md->get_object().if_contains("uid") : nullptr;
  co_return uid && uid->is_string() ? std::string(uid->get_string()) : std::string();
}

zx::Result<uint64_t> Indexer::IndexList(const APIResource& resource, const std::string& ns,
                                        int64_t generation, bool replace, bool& write_failed) {
  write_failed = false;
  kube::ListOptions options;
  options.accept = kube::kMetadataListAccept;
  options.cancel = cancel_;
  kube::ResourceClient rc = client_->Resource(resource.gvr());
  if (!ns.empty()) rc = rc.Namespace(ns);
  auto list = search::Await(client_->transport().executor(), rc.List(options));
  // The whole list is in memory before the first write, so an error here means this call has
  // changed nothing in the index.
  if (!list) return list.error();
  uint64_t count = 0;
  json::value* items = list->if_contains("items");
  // A reply without an items array counts as an empty list that succeeded. The caller then treats
  // the type as fully listed, and its old documents become candidates for removal.
  if (!items || !items->is_array()) return count;
  std::vector<IndexOp> batch;
  batch.reserve(kBatchSize);
  // Writes what has gathered and empties the batch. Setting write_failed here is what lets the
  // caller tell an index error from a list error, since both come back as the same Result.
  auto flush = [&](const char* step) -> zx::Status {
    if (batch.empty()) return {};
    auto applied = index_->Apply(batch, generation);
    batch.clear();
    if (!applied) {
      write_failed = true;
      return applied.error().Wrap(step);
    }
    return {};
  };
  for (const auto& item : items->get_array()) {
    if (!item.is_object()) continue;
    batch.push_back(IndexOp{
        IndexOp::Kind::kPut, {}, MapResourceToDocument(item.get_object(), resource), replace});
    ++count;
    // With 2500 items this writes after 1000 and 2000, and the last 500 go out in the final flush.
    // With exactly 2000 the final flush finds nothing and returns at once. Batches already applied
    // stay when a later one fails.
    if (batch.size() == kBatchSize)
      if (auto s = flush("failed to execute batch"); !s) return s.error();
  }
  if (auto s = flush("failed to execute final batch"); !s) return s.error();
  return count;
}

zx::Result<IndexStats> Indexer::IndexAllResources(const IndexOptions& opts, bool rebuild,
                                                  const RunHooks& hooks) {
  const auto start = Clock::now();
  // Kept in a member because IndexList reads it for its list options. A second run on the same
  // Indexer would replace it, so runs on one object must not overlap.
  cancel_ = hooks.cancel;
  IndexStats stats;
  stats.ResourceCounts.emplace();
  stats.IndexingStarted = start;
  auto resources = GetStandardResources();
  if (!resources) return resources.error().Wrap("failed to get standard resources");
  std::vector<APIResource> chosen = FilterResourceTypes(*resources, opts.ResourceTypes);
  auto identity = search::Await(client_->transport().executor(), ClusterIdentity(client_));
  if (!identity) return identity.error();
  // This has to come before BeginGeneration: its answer decides whether the generation starts as a
  // rebuild, and whether IndexList asks for documents to be replaced.
  auto anew = index_->AdoptClusterIdentity(*identity);
  if (!anew) return anew.error();
  if (*anew)
    Log(LevelInfo, {}, nullptr,
        "the cluster is not the one the index was made from, indexing anew");
  auto generation = index_->BeginGeneration(rebuild || *anew);
  if (!generation) return generation.error();
  std::set<std::string> indexed_types;
  std::size_t done = 0, lists = 0, refused = 0;
  std::optional<zx::Error> first_refusal;
  for (const auto& resource : chosen) {
    if (hooks.cancelled && hooks.cancelled())
      return zx::Error("context canceled").WithCode(zx::ErrorCode::kCancelled);
    // The empty string stands for one list across the cluster. With two namespaces requested, a
    // namespaced type is listed twice and a cluster-scoped type once.
    const std::vector<std::string> where = resource.Namespaced && !opts.Namespaces.empty()
                                               ? opts.Namespaces
                                               : std::vector<std::string>{""};
    uint64_t count = 0;
    bool whole = true;  // every list of the type answered: its unseen documents can go
    for (const auto& ns : where) {
      ++lists;
      bool write_failed = false;
      auto n = IndexList(resource, ns, *generation, *anew, write_failed);
      if (n) {
        count += *n;
        continue;
      }
      // Tested before the error is sorted by kind, so that a failed write always ends the run and
      // is not mistaken for a list the cluster refused.
      if (write_failed) return n.error().Wrap("failed to write the index");
      if (n.error().code() == zx::ErrorCode::kCancelled ||
          (hooks.cancelled && hooks.cancelled()))
        return zx::Error("context canceled").WithCode(zx::ErrorCode::kCancelled);
      // A list the cluster refuses is the user's rights: the type (there) stays out. Any other
      // failure ends the run, which is then not complete; what the index held stays.
      if (!kube::IsForbidden(n.error()) && !kube::IsUnauthorized(n.error()) &&
          !kube::IsNotFound(n.error())) {
        std::string what = "failed to list " + resource.Resource;
        if (!ns.empty()) what += " in " + ns;
        return n.error().Wrap(what);
      }
      Log(LevelWarn, {{"resource", resource.Resource}, {"namespace", ns}}, n.error(),
          "the cluster refuses to list a type");
      ++refused;
      if (!first_refusal) first_refusal = n.error();
      // One refusal is enough to keep the type out of the removal below. If namespace "a" answers
      // and "b" refuses, the documents from "a" are written and counted, but nothing of that type
      // is removed, because those of "b" would look unseen.
      whole = false;
    }
    if (whole) indexed_types.insert(resource.Resource);
    (*stats.ResourceCounts)[resource.Resource] = count;
    stats.DocumentCount += count;
    stats.TotalBatches += 1;
    ++done;
    // Integer division rounds down: four types report 24, 49, 74 and 99. The divisor cannot be
    // zero inside this loop.
    if (hooks.progress) hooks.progress(static_cast<int>(done * 99 / chosen.size()));
  }
  // The test on `lists` covers a filter that chose no type: zero would equal zero, and
  // first_refusal would be read while empty. Once a list has been refused, first_refusal is set.
  if (lists > 0 && refused == lists)
    return first_refusal->Wrap("the cluster refuses every read").WithCodeOf(*first_refusal);
  if (!indexed_types.empty()) {
    // The requested namespaces go along because documents elsewhere were not listed in this run,
    // so their being unseen says nothing about the cluster.
    auto removed = index_->RemoveUnseen(*generation, indexed_types, opts.Namespaces);
    if (!removed) return removed.error().Wrap("failed to remove unseen documents");
  }
  const auto end = Clock::now();
  stats.IndexingEnded = stats.LastIndexed = stats.LastUpdated = end;
  Log(LevelInfo,
      {{"documentCount", std::to_string(stats.DocumentCount)},
       {"duration", search::DurationText(end - start)}},
      nullptr, "indexing completed");
  return stats;
}

IndexQuery BuildQuery(const search::SearchOptions& opts) {
  IndexQuery q;
  const std::vector<std::string> words = search::SplitSearchTerms(opts.Query);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The word being typed is a prefix, so a stop word there is the start of another word.
    std::vector<std::string> terms =
        i + 1 == words.size() ? AnalyzeTyped(words[i]) : Analyze(words[i]);
    // Empty term lists are not stored, so each entry of q.words has at least one term. The
    // back().back() below relies on that.
    if (!terms.empty()) q.words.push_back(std::move(terms));
  }
  // Only stop words or punctuation: nothing to look for, so nothing is found (an empty query
  // is another matter: it lists everything).
  q.matches_nothing = !words.empty() && q.words.empty();
  // The word being typed: a prefix of the term it will become.
  q.prefix_last = !q.words.empty() && !AnalyzeTyped(words.back()).empty();
  // A stop word at the end may be dropped only if another term is left to search by. If "the" is a
  // stop word, a query of "the" alone has one term and must match it, while a word with one term
  // followed by "the" makes two, and the last becomes optional.
  if (q.prefix_last && IsStopWord(q.words.back().back())) {
    std::size_t terms = 0;
    for (const auto& w : q.words) terms += w.size();
    q.last_term_optional = terms > 1;
  }
  q.resource_type = opts.ResourceType;
  q.namespaces = opts.Namespaces;
  // Zero and negative limits both become 50; a positive limit passes unchanged.
  q.limit = opts.Limit > 0 ? opts.Limit : 50;
  q.typed = opts.Query;
  return q;
}

}  // namespace zephranox::searchindex
