/*
 * Runs the watcher end to end against a fake API server: kubectl changes objects there, the
 * controllers turn the changes into events, and a recording dispatcher keeps what arrived. Two
 * plain tests first pin down the cluster filter and the controllers a config yields. The fixture
 * tests broadly share one path: file a context, start the manager on its own thread, wait for the
 * caches, change objects, poll the recorder, stop, then compare everything recorded. Syncing first
 * matters because objects present before it are counted but not dispatched. Comparing after the
 * stop is what reveals a surplus event.
 */
#include "pkg/controller/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/controller/kinds.h"
#include "pkg/kubeconfig/store.h"
#include "zx/base/subprocess.h"
#include "zx/testing/fake_apiserver.h"
#include "zx/testing/stderr_capture.h"

namespace zephranox::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zx::testing::FakeApiServer;
using zx::testing::FakeApiServerOptions;
using zx::testing::FakeFault;
using zx::testing::KubeconfigOptions;
using zx::testing::StderrCapture;

// Calls pred about every 10 ms until it holds or the limit has passed. The wait ends as soon as
// the condition is met, so the 20 s default is used up only when the condition stays false.
template <typename Pred>
bool PollFor(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline: the thread may have slept past it while the condition became
  // true, and with a limit of zero this is the sole call.
  return pred();
}

// A non-empty include list decides alone: "dev" on both lists is watched, and with include
// {"prod"} it is not, whatever the skip list holds. Names must be equal character for character,
// so skipping "DEV" leaves "dev" watched, and including "dev " with its trailing space does not
// match it.
TEST(ShouldWatchCluster, IncludeListWinsAndNamesCompareExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> include, skip;
    const char* cluster;
    bool want;
  };
  const Case cases[] = {
      {"no lists", {}, {}, "dev", true},
      {"on the skip list", {}, {"dev"}, "dev", false},
      {"not on the skip list", {}, {"prod"}, "dev", true},
      {"on the include list", {"dev"}, {}, "dev", true},
      {"not on the include list", {"prod"}, {}, "dev", false},
      {"on both lists", {"dev"}, {"dev"}, "dev", true},
      {"include ignores skip", {"prod"}, {"dev"}, "dev", false},
      {"letter case differs", {"Dev"}, {}, "dev", false},
      {"skip differs in case", {}, {"DEV"}, "dev", true},
      {"no trimming", {"dev "}, {}, "dev", false},
  };
  for (const auto& c : cases) {
    watcherconfig::Config conf;
    conf.IncludeClusters = c.include;
    conf.SkipClusters = c.skip;
    EXPECT_EQ(shouldWatchCluster(c.cluster, conf), c.want) << c.name;
  }
}

TEST(ControllerSpecs, KindsInOrderThenCustomResources) {
  watcherconfig::Config conf;
  auto& r = conf.Resource;
  // The order of this chain has no effect on the result. ControllerSpecs sets the order, which is
  // why want starts with the two Event specs although Deployment is named first here.
  r.Deployment = r.ReplicationController = r.ReplicaSet = r.DaemonSet = r.StatefulSet = r.Services =
      r.Pod = r.Job = r.Node = r.ClusterRole = r.ClusterRoleBinding = r.ServiceAccount =
          r.PersistentVolume = r.Namespace = r.Secret = r.ConfigMap = r.Ingress = r.HPA = r.Event =
              r.CoreEvent = true;
  // A namespace limits the namespaced kinds: Pod is watched in shop, while Node, Namespace,
  // PersistentVolume and the cluster roles stay cluster-wide. The custom resources stay
  // cluster-wide too, as their * in want shows.
  conf.Namespace = "shop";
  conf.CustomResources =
      std::vector<watcherconfig::CRD>{{"g.io", "v2", "Widgets"}, {"", "v1", "pods"}};
  auto specs = ControllerSpecs(conf);
  std::vector<std::string> got;
  // Each spec becomes "type apiVersion resource namespace", with * for an empty namespace. The
  // slash stays when a custom resource has no group, so the last line reads "pods /v1 pods *".
  for (const auto& s : specs)
    got.push_back(s.resourceType + " " + s.apiVersion + " " + s.informer.gvr.resource + " " +
                  (s.informer.ns.empty() ? "*" : s.informer.ns));
  const std::vector<std::string> want = {
      "Event v1 events shop",
      "Event events.k8s.io/v1 events shop",
      "Pod v1 pods shop",
      "HorizontalPodAutoscaler autoscaling/v1 horizontalpodautoscalers shop",
      "DaemonSet apps/v1 daemonsets shop",
      "StatefulSet apps/v1 statefulsets shop",
      "ReplicaSet apps/v1 replicasets shop",
      "Service v1 services shop",
      "Deployment apps/v1 deployments shop",
      "Namespace v1 namespaces *",
      "ReplicationController v1 replicationcontrollers shop",
      "Job batch/v1 jobs shop",
      "Node v1 nodes *",
      "ServiceAccount v1 serviceaccounts shop",
      "ClusterRole rbac.authorization.k8s.io/v1 clusterroles *",
      "ClusterRoleBinding rbac.authorization.k8s.io/v1 clusterrolebindings *",
      "PersistentVolume v1 persistentvolumes *",
      "Secret v1 secrets shop",
      "ConfigMap v1 configmaps shop",
      "Ingress networking.k8s.io/v1 ingresses shop",
      "Widgets g.io/v2 Widgets *",
      "pods /v1 pods *",
  };
  EXPECT_EQ(got, want);
  // A default Config selects no kind, so there is nothing to watch.
  EXPECT_TRUE(ControllerSpecs(watcherconfig::Config{}).empty());
}

// What reached the dispatcher.
class Recorder final : public dispatchers::Dispatcher {
 public:
  // Called from the watcher's side while the test thread polls, so mu_ guards events_.
  void Handle(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  zx::Status Init(const watcherconfig::Config&) override { return zx::Ok(); }
  // Returns a copy, so the caller can walk it without the lock while further events arrive.
  std::vector<event::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "Host Reason Kind namespace/name" of each event, in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : Events())
      out.push_back(e.Host + " " + e.Reason + " " + e.Kind + " " + e.Namespace + "/" + e.Name);
    return out;
  }
  // Counts exact matches of a whole line. Tests poll for a count of 1; a second copy that arrives
  // after that shows only when Lines is compared after the stop.
  size_t Count(const std::string& line) {
    auto lines = Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

// Objects that exist before a watcher starts. They show that old objects dispatch nothing, and
// some are changed later: worker-1 gets a label and creds is deleted.
const char* kSeed =
    "apiVersion: v1\nkind: Pod\nmetadata: {name: old-1, namespace: shop}\n"
    "spec: {containers: [{name: c, image: nginx}]}\n"
    "---\napiVersion: v1\nkind: Node\nmetadata: {name: worker-1}\n"
    "---\napiVersion: v1\nkind: Secret\nmetadata: {name: creds, namespace: shop}\n"
    "data: {password: c2CrhrW0PAGopUEqVTZb}\n"
    "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, namespace: shop}\n"
    "data: {a: b}\n";

// Gives a test a fake API server, a context store with its clusters, and a manager running on
// thread_. Several contexts can be filed and they all point at the same server, so one change
// there is seen once per watched context.
class EventWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeApiServerOptions options;
    options.controllers = false;  // no status updates of their own
    options.seed_yaml = kSeed;
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(*fake);
    std::string tmpl = (fs::temp_directory_path() / "watcher-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    store_ = kubeconfig::NewContextStore();
    clusters::ClustersOptions copts;
    // Short retry waits, so that tests which make lists or watches fail see several attempts well
    // inside PollFor's 20 s.
    copts.informer.initial_backoff = 20ms;
    copts.informer.max_backoff = 200ms;
    clusters_ = std::make_shared<clusters::Clusters>(store_, copts);
  }
  // The order counts: the manager's thread uses clusters_, so it is stopped and joined before the
  // clusters, and the kubeconfig directory goes last.
  void TearDown() override {
    StopWatcher();
    clusters_->Stop();
    fs::remove_all(dir_);
  }

  // Files a context of that name pointing at the fake.
  void AddContext(const std::string& name) {
    KubeconfigOptions k;
    k.context = name;
    k.cluster = name;
    auto path = fake_->WriteKubeconfig(dir_ / ("config-" + name), k);
    ASSERT_TRUE(path.ok()) << path.error().what();
    // kubectl takes a colon-separated list of files; after dev and prod this holds the paths of
    // config-dev and config-prod joined by one colon. The watcher gets its contexts from store_
    // instead, filled below.
    kubeconfigs_ += (kubeconfigs_.empty() ? "" : ":") + path->string();
    ASSERT_TRUE(
        kubeconfig::LoadAndStoreKubeConfigs(*store_, path->string(), kubeconfig::KubeConfig).ok());
  }

  // Start blocks until shutdown, hence the thread. The registry and signal source are the
  // fixture's own, so counts stay apart from the process's default registry and a signal can be
  // delivered without raising it. An earlier run must have been joined: assigning to a std::thread
  // that is still joinable ends the process.
  void StartWatcher(const watcherconfig::Config& conf, WatcherOptions options = {}) {
    options.registry = registry_.get();
    options.signals = &signals_;
    manager_ = std::make_unique<WatcherManager>(options);
    // conf is captured by value, since Start takes a reference and runs on after this function has
    // returned. The other arguments are read from the fixture on the new thread, so a test must
    // not replace recorder_ until that run is over.
    thread_ = std::thread([this, conf] { manager_->Start(conf, recorder_, store_, clusters_); });
  }
  // Waits until every controller of every watcher has synced.
  void WaitSynced(size_t clusters) {
    ASSERT_TRUE(PollFor([&] {
      // The list may still be filling up while Start works, so its size is compared before the
      // controllers are looked at. Otherwise one synced cluster out of two would pass.
      auto ws = manager_->watchers();
      if (ws.size() != clusters) return false;
      for (auto& w : ws)
        for (auto& c : w->controllers())
          if (!c->HasSynced()) return false;
      return true;
    })) << log_.Text();
  }
  // Can be called twice: with no manager it returns at once, so a test may stop early and TearDown
  // may call it again. The thread runs inside the manager, so the join has to come before the
  // manager is destroyed.
  void StopWatcher() {
    if (!manager_) return;
    manager_->Stop();
    thread_.join();
    manager_.reset();
  }

  zx::Subprocess::Outcome Kubectl(std::vector<std::string> args,
                                  const std::string& context = "dev") {
    std::vector<std::string> argv = {"kubectl", "--context=" + context};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME points into the temporary directory, which keeps kubectl's cache and the user's own
    // configuration out of the test. A non-zero exit marks the test as failed but lets it run on.
    auto r = zx::Subprocess(argv)
                 .SetEnv("KUBECONFIG", kubeconfigs_)
                 .SetEnv("HOME", dir_.string())
                 .Timeout(60s)
                 .Run();
    EXPECT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(r->status.code, 0) << r->out << r->err;
    return *r;
  }

  // Declared first, so it is made before the other members and destroyed after them; what they log
  // on the way out can still be captured.
  StderrCapture log_;
  std::unique_ptr<FakeApiServer> fake_;
  fs::path dir_;
  std::string kubeconfigs_;
  std::shared_ptr<kubeconfig::ContextStore> store_;
  std::shared_ptr<clusters::Clusters> clusters_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // The manager is given raw pointers to registry_ and signals_. Both are declared before manager_
  // and so destroyed after it, and tests replace the registry only while no manager exists.
  std::unique_ptr<zx::metrics::Registry> registry_ = std::make_unique<zx::metrics::Registry>();
  zx::SignalFanout signals_;
  std::unique_ptr<WatcherManager> manager_;
  std::thread thread_;
};

// The main switch on and nothing else: there are no controllers until a test selects some kinds.
watcherconfig::Config Enabled() {
  watcherconfig::Config conf;
  conf.Enabled = true;
  return conf;
}

TEST_F(EventWatcherTest, ARunLabelAndDeletePostOnceEachAndOldObjectsNothing) {
  AddContext("dev");
  auto conf = Enabled();
  conf.Resource.Pod = true;
  conf.Resource.Node = true;
  StartWatcher(conf);
  WaitSynced(1);

  // Each step waits for its event before the next command. Pods and nodes have controllers on
  // separate threads, so without the waits the order compared below would not be fixed.
  Kubectl({"run", "web-1", "-n", "shop", "--image=nginx"});
  ASSERT_TRUE(PollFor([&] { return recorder_->Count("dev Created Pod shop/web-1") == 1; }))
      << log_.Text();
  Kubectl({"label", "pod", "web-1", "-n", "shop", "tier=web"});
  ASSERT_TRUE(PollFor([&] { return recorder_->Count("dev Updated Pod shop/web-1") == 1; }));
  // With --wait=false kubectl returns without waiting for the object to be gone; the poll below
  // does the waiting.
  Kubectl({"delete", "pod", "web-1", "-n", "shop", "--wait=false"});
  ASSERT_TRUE(PollFor([&] { return recorder_->Count("dev Deleted Pod shop/web-1") == 1; }));
  // A node is cluster-scoped: its namespace is empty.
  Kubectl({"label", "node", "worker-1", "zone=a"});
  ASSERT_TRUE(PollFor([&] { return recorder_->Count("dev Updated Node /worker-1") == 1; }));

  StopWatcher();
  // Four changes give four lines; the seeded old-1 and worker-1 have no Created line.
  EXPECT_EQ(recorder_->Lines(),
            (std::vector<std::string>{"dev Created Pod shop/web-1", "dev Updated Pod shop/web-1",
                                      "dev Deleted Pod shop/web-1", "dev Updated Node /worker-1"}));
  auto events = recorder_->Events();
  ASSERT_EQ(events.size(), 4u);
  // Status follows the reason: Normal for Created, Warning for Updated, Danger for Deleted.
  EXPECT_EQ(events[0].Status, "Normal");
  EXPECT_EQ(events[0].ApiVersion, "v1");
  EXPECT_EQ(events[0].Component, "dev");
  EXPECT_EQ(events[0].Message(), "A `Pod` in namespace `shop` has been `Created`:\n`web-1`");
  EXPECT_EQ(events[1].Status, "Warning");
  // An ASSERT, because the lines below dereference both pointers.
  ASSERT_TRUE(events[1].Obj && events[1].OldObj);
  // The cache keeps metadata only: the new label is there, the pod's spec and status are not.
  const auto& labels = events[1].Obj->at("metadata").as_object().at("labels").as_object();
  EXPECT_EQ(labels.at("tier"), "web");
  EXPECT_FALSE(
      events[1].OldObj->at("metadata").as_object().at("labels").as_object().contains("tier"));
  for (const auto* obj : {events[1].Obj.get(), events[1].OldObj.get()})
    EXPECT_FALSE(obj->contains("spec") || obj->contains("status")) << obj->size();
  EXPECT_EQ(events[2].Status, "Danger");
  EXPECT_EQ(events[3].Message(), "A `Node` in namespace `` has been `Updated`:\n`worker-1`");

  // The pre-existing objects were counted as adds, never dispatched.
  auto counter = registry_->Find("zephranox_events_total");
  ASSERT_TRUE(counter);
  // The labels are kind, event type and cluster. The type is spelled create here, unlike the
  // event's reason Created.
  EXPECT_EQ(counter->Value({"Pod", "create", "dev"}), 2u);  // old-1 and web-1
  EXPECT_EQ(counter->Value({"Pod", "delete", "dev"}), 1u);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("pkg=watcher-Pod cluster=dev Processing add to Pod: shop/old-1"),
            std::string::npos);
  EXPECT_NE(log.find("Found 1 clusters, filtering based on configuration"), std::string::npos);
  EXPECT_NE(log.find("Started watchers for 1 clusters (filtered from 1 total)"), std::string::npos);
  // This wording belongs to a stop through Stop; a delivered signal logs a different line, checked
  // in SignalsAndEarlyStops.
  EXPECT_NE(log.find("Received internal stop signal, shutting down watcher controllers..."),
            std::string::npos);
  EXPECT_NE(log.find("All watcher controllers shutdown successfully"), std::string::npos);
}

TEST_F(EventWatcherTest, NamespaceSettingAndClusterLists) {
  AddContext("dev");
  AddContext("prod");
  struct Case {
    const char* name;
    std::vector<std::string> include, skip;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"include one", {"prod"}, {}, {"prod"}},
      {"skip one", {}, {"prod"}, {"dev"}},
      {"neither", {}, {}, {"dev", "prod"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and registry make this round's counts start at zero. Objects of earlier
    // rounds remain on the server and are old to the next watcher; the round number in the names
    // keeps the new ones distinct.
    recorder_ = std::make_shared<Recorder>();
    registry_ = std::make_unique<zx::metrics::Registry>();
    auto conf = Enabled();
    conf.Resource.ConfigMap = true;
    conf.Resource.Namespace = true;  // the switch: namespace objects across the cluster
    conf.Namespace = "shop";         // the text: the namespaced kinds in "shop" only
    conf.IncludeClusters = c.include;
    conf.SkipClusters = c.skip;
    StartWatcher(conf);
    WaitSynced(c.hosts.size());
    const std::string n = std::to_string(round++);
    // Lies outside conf.Namespace, so it must give no event. Being created before cm-N, a wrongly
    // sent one would normally have arrived by the final count.
    Kubectl({"create", "configmap", "other-" + n, "-n", "default"});
    Kubectl({"create", "configmap", "cm-" + n, "-n", "shop"});
    Kubectl({"create", "namespace", "ns-" + n});
    // One create reaches both hosts, since dev and prod are contexts of one server.
    for (const auto& host : c.hosts) {
      ASSERT_TRUE(PollFor([&] {
        return recorder_->Count(host + " Created ConfigMap shop/cm-" + n) == 1 &&
               recorder_->Count(host + " Created Namespace /ns-" + n) == 1;
      })) << log_.Text();
    }
    StopWatcher();
    // One ConfigMap and one Namespace line per host: 2 lines for a single host, 4 in the last
    // round. A line for other-N would raise the number.
    EXPECT_EQ(recorder_->Lines().size(), 2 * c.hosts.size());
    // Just the include round leaves out dev; the skip round leaves out prod.
    if (c.include.size() == 1) {
      EXPECT_TRUE(log_.Has("Skipping cluster 'dev' due to configuration"));
    }
  }
}

TEST_F(EventWatcherTest, GapsInTheStreamLoseNoCreationAndRepeatNothing) {
  AddContext("dev");
  auto conf = Enabled();
  conf.Resource.ConfigMap = true;
  conf.Resource.Secret = true;
  StartWatcher(conf);
  WaitSynced(1);

  // The watches fail with 410 from now on: every resume is a new list.
  ASSERT_TRUE(fake_->InjectFault({.method = "GET", .path = "watch=", .status = 410}).ok());
  // The fault is set before the open streams are cut. The other way round, a watch could reconnect
  // and simply deliver the changes below.
  ASSERT_TRUE(fake_->CloseWatches().ok());
  // Both changes happen while the watches fail, so they have to come from comparing a new list
  // with the cache.
  Kubectl({"create", "configmap", "made-in-gap", "-n", "shop"});
  Kubectl({"delete", "secret", "creds", "-n", "shop"});
  ASSERT_TRUE(fake_->Compact().ok());
  // Several lists later, each change came once, and the unchanged objects never.
  ASSERT_TRUE(PollFor([&] {
    // A failed query leaves lists at 0 and the poll goes on.
    auto reqs = fake_->Requests();
    size_t lists = 0;
    if (reqs.ok())
      for (const auto& r : *reqs)
        if (r.path == "/api/v1/configmaps" && r.query.find("watch") == std::string::npos) ++lists;
    // The first list is among the five. Waiting for several gives a repeated list the chance to
    // send a change again: a second copy would make the count 2, and the poll could not succeed.
    return lists >= 5 && recorder_->Count("dev Created ConfigMap shop/made-in-gap") == 1 &&
           recorder_->Count("dev Deleted Secret shop/creds") == 1;
  })) << log_.Text();
  ASSERT_TRUE(fake_->ClearFaults().ok());
  StopWatcher();
  // The two kinds have informers of their own: their lines come in either order.
  auto lines = recorder_->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"dev Created ConfigMap shop/made-in-gap",
                                             "dev Deleted Secret shop/creds"}));
  // The deleted Secret came as a tombstone: no object, and its data in no log line.
  for (const auto& e : recorder_->Events())
    if (e.Kind == "Secret") {
      EXPECT_FALSE(e.Obj);
    }
  const std::string log = log_.Text();
  EXPECT_NE(log.find("the delete of Secret shop/creds came as a tombstone"), std::string::npos);
  EXPECT_EQ(log.find("c2CrhrW0PAGopUEqVTZb"), std::string::npos);
  EXPECT_EQ(log.find("secret-value-42"), std::string::npos);
}

// The first list of pods is delayed by 1500 ms, well past the 200 ms sync timeout, and the fault
// applies once. The controller stops waiting but carries on, and its sync completes when the list
// is answered.
TEST_F(EventWatcherTest, AHungListTimesOutTheSyncAndEventsFlowOnceItAnswers) {
  AddContext("dev");
  ASSERT_TRUE(
      fake_
          ->InjectFault(
              {.method = "GET", .path = "^/api/v1/pods(\\?|$)", .delay_ms = 1500, .times = 1})
          .ok());
  auto conf = Enabled();
  conf.Resource.Pod = true;
  // A custom resource the cluster does not serve: its list keeps failing and its sync times out.
  conf.CustomResources = std::vector<watcherconfig::CRD>{{"nope.example", "v1", "things"}};
  WatcherOptions options;
  options.controller.sync_timeout = 200ms;
  StartWatcher(conf, options);
  ASSERT_TRUE(PollFor([&] {
    return log_.Has("pkg=watcher-Pod cluster=dev Cache sync timeout, continuing anyway") &&
           log_.Has("pkg=watcher-things cluster=dev Cache sync timeout, continuing anyway");
  })) << log_.Text();
  // Fails if a ready line appears ahead of the first timeout line. A ready line after it is
  // accepted, and so is none at all.
  EXPECT_FALSE(log_.Has("Watcher controller synced and ready") &&
               log_.Text().find("Watcher controller synced and ready") <
                   log_.Text().find("Cache sync timeout"));
  // Index 0 is the Pod controller, because ControllerSpecs puts the built-in kinds before the
  // custom resources; index 1 is things.
  ASSERT_TRUE(PollFor([&] {
    auto ws = manager_->watchers();
    return ws.size() == 1 && ws[0]->controllers().size() == 2 &&
           ws[0]->controllers()[0]->HasSynced();
  }));
  EXPECT_FALSE(manager_->watchers()[0]->controllers()[1]->HasSynced());
  // Created after HasSynced holds; a pod made earlier could come with the first list and count as
  // an old object.
  Kubectl({"run", "late-1", "-n", "shop", "--image=nginx"});
  ASSERT_TRUE(PollFor([&] { return recorder_->Count("dev Created Pod shop/late-1") == 1; }));
  StopWatcher();
  // The pod of the first list was not sent.
  EXPECT_EQ(recorder_->Lines(), (std::vector<std::string>{"dev Created Pod shop/late-1"}));
}

TEST_F(EventWatcherTest, SignalsAndEarlyStops) {
  // A stop signal through the fan-out ends the watcher; a second one is not kept.
  AddContext("dev");
  auto conf = Enabled();
  conf.Resource.Pod = true;
  StartWatcher(conf);
  WaitSynced(1);
  signals_.Deliver(SIGTERM);
  signals_.Deliver(SIGINT);
  // Joins without calling Stop, so it returns only if the signal alone ended Start.
  thread_.join();
  EXPECT_TRUE(
      log_.Has("Received shutdown signal, gracefully shutting down watcher controllers..."));
  EXPECT_TRUE(log_.Has("Stopping watcher 1..."));
  EXPECT_TRUE(log_.Has("Stopping watchers for cluster: dev"));
  EXPECT_TRUE(log_.Has("Watcher 1 shutdown successfully"));
  manager_->Stop();  // done was given: returns at once
  // Needed before TearDown: with a manager left, StopWatcher would join a thread that is already
  // joined, and std::thread throws on that.
  manager_.reset();

  // Disabled: no counter, and Stop does not wait.
  registry_ = std::make_unique<zx::metrics::Registry>();
  StartWatcher(watcherconfig::Config{});
  // Start must return by itself here; nothing asks it to stop.
  thread_.join();
  EXPECT_FALSE(registry_->Find("zephranox_events_total"));
  manager_->Stop();
  manager_.reset();
}

}  // namespace
}  // namespace zephranox::controller
