/*
 * Keeps contexts in a cache under string keys, some with an expiry, and files the outcome of a
 * kubeconfig load there. LoadAndStoreKubeConfigs loads a list of paths and hands the result to
 * StoreLoadedContexts, which wraps each context in a shared read-only record before adding it. A
 * load can succeed in part: good contexts stay filed although the returned status is an error.
 * Dismissals live in a separate set under their own lock.
 */
#include "pkg/kubeconfig/store.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "pkg/kubeconfig/errors.h"
#include "pkg/kubeconfig/loader.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::kubeconfig {

using logger::LevelInfo;
using logger::Log;

namespace {

// Adding a context does not consult dismissed_, so a caller that must honour dismissals has to ask
// Dismissed before it files anything.
class contextStore final : public ContextStore {
 public:
  explicit contextStore(cache::Options options) : cache_(cache::New<ContextPtr>(std::move(options))) {}

  zx::Status AddContext(ContextPtr context) override {
    // The key is taken before the pointer is moved into the cache. `context` must not be null.
    auto key = context->StoreKey();
    if (!key) return key.error();
    return cache_->Set(*key, std::move(context));
  }

  // The key need not match the context's own store key; later lookups, TTL changes and removal
  // must use the key given here.
  zx::Status AddContextWithKeyAndTTL(ContextPtr context, const std::string& key,
                                     cache::Duration ttl) override {
    return cache_->SetWithTTL(key, std::move(context), ttl);
  }

  zx::Result<ContextPtr> GetContext(const std::string& name) const override {
    return cache_->Get(name);
  }

  zx::Result<std::vector<StoredContext>> GetContexts() const override {
    auto all = cache_->GetAll();
    Log(LevelInfo, {{"cacheSize", std::to_string(all.size())}}, nullptr,
        "GetContexts: Retrieved from cache");
    std::vector<StoredContext> out;
    out.reserve(all.size());
    for (auto& [key, ctx] : all) {
      Log(LevelInfo, {{"contextName", ctx->Name}, {"contextSource", std::to_string(ctx->Source)}},
          nullptr, "GetContexts: Found context");
      out.push_back({key, ctx});
    }
    return out;
  }

  zx::Status RemoveContext(const std::string& name) override {
    Log(LevelInfo, {{"contextName", name}}, nullptr, "RemoveContext: About to delete context");
    // The two sizes come from separate snapshots, so with other tasks adding or removing, they
    // need not differ by one.
    Log(LevelInfo, {{"cacheSizeBefore", std::to_string(cache_->GetAll().size())}}, nullptr,
        "RemoveContext: Cache size before deletion");
    auto st = cache_->Delete(name);
    Log(LevelInfo, {{"cacheSizeAfter", std::to_string(cache_->GetAll().size())}}, nullptr,
        "RemoveContext: Cache size after deletion");
    return st;
  }

  zx::Status UpdateTTL(const std::string& key, cache::Duration ttl) override {
    return cache_->UpdateTTL(key, ttl);
  }

  void Dismiss(const std::string& file, const std::string& name) override {
    std::unique_lock lk(dismissed_mu_);
    // Dismissing the same pair twice changes nothing. Matching is by exact text, so "/a/config"
    // and "/a/./config" are different files here.
    dismissed_.emplace(file, name);
  }

  bool Dismissed(const std::string& file, const std::string& name) const override {
    std::shared_lock lk(dismissed_mu_);
    return dismissed_.count({file, name}) != 0;
  }

 private:
  std::shared_ptr<cache::Cache<ContextPtr>> cache_;
  mutable std::shared_mutex dismissed_mu_;                   // guards dismissed_
  std::set<std::pair<std::string, std::string>> dismissed_;  // (file, name in the file)
};

}  // namespace

std::shared_ptr<ContextStore> NewContextStore(cache::Options options) {
  return std::make_shared<contextStore>(std::move(options));
}

zx::Status LoadAndStoreKubeConfigs(ContextStore& store, const std::string& kubeConfigs,
                                   int source, std::vector<FiledContext>* filed) {
  return StoreLoadedContexts(store, LoadContextsFromMultipleFiles(kubeConfigs, source), filed);
}

zx::Status StoreLoadedContexts(ContextStore& store, const LoadResult& loaded,
                               std::vector<FiledContext>* filed) {
  // An error for the whole load ends here, with nothing filed and `filed` untouched.
  if (loaded.error)
    return zx::Error("error loading kubeconfig files: " + utils::ErrorText(*loaded.error));
  std::vector<zx::Error> problems;
  for (const auto& c : loaded.contexts) {
    // `loaded` is const and stays with the caller, so the store gets its own copy.
    auto record = std::make_shared<const Context>(c);
    auto key = record->StoreKey();
    if (!key) {
      problems.push_back(key.error());
      continue;
    }
    if (auto s = store.AddContext(record); !s) {
      problems.push_back(s.error());
      continue;
    }
    // Recorded only after the store accepted it, so a later sync never claims a context that was
    // not filed. Entries are appended; the caller's vector is not cleared.
    if (filed) filed->push_back({*key, record, record->OriginFile});
  }
  for (const auto& f : loaded.failures)
    problems.push_back(zx::Error("error in context " + f.ContextName + ": " + f.Error.what()));
  // With a and b good and one bad context, a and b are filed and the bad one's error is returned.
  // Callers must not read an error as "nothing stored".
  if (auto joined = JoinErrors(problems)) return *joined;
  return zx::Ok();
}

}  // namespace zephranox::kubeconfig
