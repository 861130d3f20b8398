#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/kubeconfig/context.h"
#include "zx/base/result.h"

namespace zephranox::kubeconfig {

// A stored context is shared by every reader and never changes.
using ContextPtr = std::shared_ptr<const Context>;

// A context with the key it is filed under.
struct StoredContext {
  std::string key;
  ContextPtr context;
};

// The service's usable clusters, by key. Every method may be called from any task.
class ContextStore {
 public:
  virtual ~ContextStore() = default;
  // Files under the context's store key (its custom name, else Name); never expires.
  virtual zx::Status AddContext(ContextPtr context) = 0;
  virtual zx::Status AddContextWithKeyAndTTL(ContextPtr context, const std::string& key,
                                             cache::Duration ttl) = 0;
  // "key not found" for an absent or expired key.
  virtual zx::Result<ContextPtr> GetContext(const std::string& name) const = 0;
  // Every live context with its key, in no set order.
  virtual zx::Result<std::vector<StoredContext>> GetContexts() const = 0;
  // Removing an absent key succeeds.
  virtual zx::Status RemoveContext(const std::string& name) = 0;
  virtual zx::Status UpdateTTL(const std::string& key, cache::Duration ttl) = 0;

  // Marks the context `name` (as written in kubeconfig file `file`) as removed from memory only:
  // the file watcher's loads of that file leave it out for the rest of this store's life, so it
  // stays removed until the next start whatever the file does.
  virtual void Dismiss(const std::string& file, const std::string& name) = 0;
  virtual bool Dismissed(const std::string& file, const std::string& name) const = 0;
};

std::shared_ptr<ContextStore> NewContextStore(cache::Options options = {});

// What one load filed: the key and the record, for a later sync to recognise its own.
struct FiledContext {
  std::string key;
  ContextPtr context;
  std::string file;
};

// Loads the ":"-separated kubeconfig list of one source and files every context that loads.
// The error joins every context that failed ("error in context <name>: <error>").
zx::Status LoadAndStoreKubeConfigs(ContextStore& store, const std::string& kubeConfigs,
                                   int source, std::vector<FiledContext>* filed = nullptr);

// Files the contexts of a load already done, as LoadAndStoreKubeConfigs does.
struct LoadResult;
zx::Status StoreLoadedContexts(ContextStore& store, const LoadResult& loaded,
                               std::vector<FiledContext>* filed = nullptr);

}  // namespace zephranox::kubeconfig
