#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/kubeconfig/store.h"
#include "zx/base/result.h"
#include "zx/kube/informer.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"

// The clients of each stored cluster, shared by every feature: one REST client per context
// and one set of informers, shared by resource, namespace, selector and form (full objects or
// metadata only). No feature starts a private watch of a collection; it asks here.
namespace zephranox::clusters {

// What an informer watches.
struct InformerSpec {
  zx::kube::GroupVersionResource gvr;
  std::string ns;  // "" for every namespace
  std::string label_selector;
  // Keeps only apiVersion, kind and metadata of each object (what an index or a graph of
  // names needs), which saves most of the memory of a large collection.
  bool metadata_only = false;

  auto Tie() const {
    return std::tie(gvr.group, gvr.version, gvr.resource, ns, label_selector, metadata_only);
  }
  bool operator<(const InformerSpec& other) const { return Tie() < other.Tie(); }
};

struct ClustersOptions {
  // Threads that run the informers (apart from the HTTP listeners' threads).
  int threads = 2;
  // How often sets whose context left the store are closed.
  std::chrono::milliseconds sweep_interval{10000};
  // Options of every informer (tests shorten the back-off).
  zx::kube::InformerOptions informer;
};

class Clusters;

// One stored context's clients. Thread-safe. Closed when the context leaves the store or its
// credentials change; a closed set gives no new informers.
class ClusterClients {
 public:
  ~ClusterClients();
  ClusterClients(const ClusterClients&) = delete;
  ClusterClients& operator=(const ClusterClients&) = delete;

  const std::string& key() const { return key_; }
  const kubeconfig::ContextPtr& context() const { return context_; }
  // The REST client of the context.
  const std::shared_ptr<zx::kube::RestClient>& Rest() const { return rest_; }

  // The running informer for `spec`: the same one for every caller that asks for the same
  // spec. It is started on first ask; add handlers, then WaitForSync off the pool's threads.
  // Fails once the set is closed.
  zx::Result<std::shared_ptr<zx::kube::Informer>> Informer(const InformerSpec& spec);

  // A lister-watcher of `spec` on this set's REST client, for a feature that keeps its own
  // record of a collection instead of an informer's store (the search index follows each
  // resource type into its own files). Run its calls on Rest()->transport().executor().
  std::unique_ptr<zx::kube::ListerWatcher> ListerWatcher(const InformerSpec& spec) const;

  // How many informers run (for tests and figures).
  std::size_t InformerCount() const;
  bool closed() const;

  // Stops every informer and waits until each has ended.
  void Close();

 private:
  friend class Clusters;
  ClusterClients(std::string key, kubeconfig::ContextPtr context, std::string fingerprint,
                 std::shared_ptr<zx::kube::RestClient> rest, Clusters& owner);

  struct Running {
    std::shared_ptr<zx::kube::Informer> informer;
    std::future<void> done;
  };

  const std::string key_;
  const kubeconfig::ContextPtr context_;
  const std::string fingerprint_;
  const std::shared_ptr<zx::kube::RestClient> rest_;
  Clusters& owner_;

  mutable std::mutex mu_;
  bool closed_ = false;                        // guarded by mu_
  std::map<InformerSpec, Running> informers_;  // guarded by mu_
};

// The sets of every stored context. Owned by the service's main; outlives the features that
// use it, and stops before the store goes.
class Clusters {
 public:
  explicit Clusters(std::shared_ptr<kubeconfig::ContextStore> store, ClustersOptions options = {});
  ~Clusters();
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  // The clients of the context filed under `key`: the same set while the record keeps its
  // cluster, user and namespace; a new set (the old one closed) once they changed. Fails with
  // the store's error for an unknown key, and with the REST configuration's error for a
  // context that cannot be used.
  zx::Result<std::shared_ptr<ClusterClients>> For(const std::string& key);

  // The set filed under `key` if it was made from this very record, else nullptr. Made once,
  // a set says the record's REST configuration could be used; the record never changes.
  std::shared_ptr<ClusterClients> MadeFrom(const std::string& key,
                                           const kubeconfig::ContextPtr& context) const;

  // Closes the sets of contexts that left the store. The sweep task runs it every
  // sweep_interval; tests may call it.
  void Sweep();

  // Closes every set and ends the sweep and the informer threads. Idempotent.
  void Stop();

 private:
  friend class ClusterClients;
  // The pool thread for the next informer (round robin).
  boost::asio::any_io_executor NextExecutor();
  void SweepLoop();

  std::shared_ptr<kubeconfig::ContextStore> store_;
  ClustersOptions options_;
  std::vector<std::unique_ptr<zx::kube::IoThread>> threads_;

  mutable std::mutex mu_;
  bool stopped_ = false;                                         // guarded by mu_
  std::size_t next_thread_ = 0;                                  // guarded by mu_
  std::map<std::string, std::shared_ptr<ClusterClients>> sets_;  // guarded by mu_
  std::condition_variable stop_cv_;
  std::thread sweeper_;
};

// The credential fingerprint of a context: its cluster, user and context records as JSON.
std::string CredentialFingerprint(const kubeconfig::Context& context);

// Lists and watches through `inner`, keeping each object's apiVersion, kind and metadata only
// (the form of a metadata-only InformerSpec, whatever the server sends).
std::unique_ptr<zx::kube::ListerWatcher> MetadataOnlyListerWatcher(
    std::unique_ptr<zx::kube::ListerWatcher> inner);

}  // namespace zephranox::clusters
