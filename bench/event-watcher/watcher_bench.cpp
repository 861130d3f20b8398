// The event watcher's figures, each beside its yardstick, in one run:
// 1. sync of all 20 controllers against the fake API server seeded with N objects of each of
//    the 20 kinds, beside lib/kube's ListAll of the same 20 collections;
// 2. the resident memory the watcher adds per 10,000 watched objects, beside their JSON size
//    in the list bodies;
// 3. every object replaced in one seed call: events per second that reach a counting
//    dispatcher, beside raw watch readers of the same collections (both watch at once);
// 4. capacity in memory: pre-encoded watch bodies through a metadata-only informer (the kind the
//    watcher's controllers have) and a controller with a counting dispatcher, beside the bare
//    informer and queue (as bench/kube-informer runs them).
//
//   zx_event_watcher_bench [objects-per-kind] [memory-events]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/controller/kinds.h"
#include "pkg/controller/watcher.h"
#include "pkg/kubeconfig/store.h"
#include "zx/http/client.h"
#include "zx/kube/informer.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"
#include "zx/kube/watch.h"
#include "zx/kube/workqueue.h"
#include "zx/testing/fake_apiserver.h"

namespace {

namespace fs = std::filesystem;
namespace kube = zx::kube;
namespace json = boost::json;
using namespace zephranox;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The second field of /proc/self/statm is the resident size in pages, so it is multiplied by the
// page size. If the file can't be read, both fields stay 0 and so does the result. The figure
// covers the whole process, which is why main uses the difference of two readings.
long RssBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// One object of a kind as a JSON document (JSON is YAML), number i, in the given round.
std::string Object(const std::string& kind, int i, int round) {
  const std::string n = std::to_string(i);
  // The ten namespaces bench-0 to bench-9 must match those SeedJson puts at the head of the
  // document; object 12 goes to bench-2.
  const std::string ns = "bench-" + std::to_string(i % 10);
  // The round label is what differs between two seedings of the same object: names stay the same,
  // so round 2 is an update of round 1's objects and not a new set.
  const std::string labels =
      R"("labels":{"app":"bench","round":")" + std::to_string(round) + R"("})";
  // Gives a "metadata" member without surrounding braces, to be spliced into a larger object.
  // Cluster-scoped kinds pass false, which leaves the namespace out.
  auto meta = [&](const std::string& name, bool namespaced) {
    return R"("metadata":{"name":")" + name + "\"" +
           (namespaced ? R"(,"namespace":")" + ns + "\"" : std::string()) + "," + labels + "}";
  };
  // Members for the inside of a workload's spec, again without braces. The selector and the
  // template's labels carry the same app value, b plus the number, so a workload selects its own
  // template and no other number's.
  const std::string tmpl = R"("selector":{"matchLabels":{"app":"b)" + n +
                           R"("}},"template":{"metadata":{"labels":{"app":"b)" + n +
                           R"("}},"spec":{"containers":[{"name":"main","image":"nginx:1.27"}]}})";
  // The branches go by the key from WatchedKinds, not by the Kubernetes kind: "coreevent" and
  // "event" are both kind Event, in different API groups. A key with no branch ends up as the
  // Ingress at the bottom, so a new watched kind needs its own branch here.
  if (kind == "coreevent")
    return R"({"apiVersion":"v1","kind":"Event",)" + meta("ev-" + n, true) +
           R"(,"involvedObject":{"kind":"Pod","name":"p)" + n +
           R"("},"reason":"Started","message":"started","type":"Normal"})";
  if (kind == "event")
    return R"({"apiVersion":"events.k8s.io/v1","kind":"Event",)" + meta("nev-" + n, true) +
           R"(,"reason":"Started","note":"started","type":"Normal","action":"Start",)"
           R"("reportingController":"kubelet","reportingInstance":"node-1",)"
           R"("eventTime":"2026-12-19T12:00:00.000000Z","regarding":{"kind":"Pod","name":"p)" +
           n + R"("}})";
  if (kind == "pod")
    return R"({"apiVersion":"v1","kind":"Pod",)" + meta("pod-" + n, true) +
           R"(,"spec":{"containers":[{"name":"main","image":"nginx:1.27"}]}})";
  if (kind == "hpa")
    return R"({"apiVersion":"autoscaling/v1","kind":"HorizontalPodAutoscaler",)" +
           meta("hpa-" + n, true) +
           R"(,"spec":{"scaleTargetRef":{"apiVersion":"apps/v1","kind":"Deployment","name":"d)" +
           n + R"("},"minReplicas":1,"maxReplicas":3}})";
  if (kind == "daemonset" || kind == "statefulset" || kind == "replicaset" ||
      kind == "deployment") {
    // The four apps/v1 workloads share one document shape; the key gives the name prefix, and this
    // gives the API's spelling of the kind.
    const std::string k = kind == "daemonset"     ? "DaemonSet"
                          : kind == "statefulset" ? "StatefulSet"
                          : kind == "replicaset"  ? "ReplicaSet"
                                                  : "Deployment";
    return R"({"apiVersion":"apps/v1","kind":")" + k + "\"," + meta(kind + "-" + n, true) +
           R"(,"spec":{"replicas":0,)" + tmpl + "}}";
  }
  if (kind == "services")
    return R"({"apiVersion":"v1","kind":"Service",)" + meta("svc-" + n, true) +
           R"(,"spec":{"ports":[{"port":80}],"selector":{"app":"b)" + n + R"("}}})";
  if (kind == "namespace")
    return R"({"apiVersion":"v1","kind":"Namespace",)" + meta("ns-" + n, false) + "}";
  if (kind == "replicationcontroller")
    return R"({"apiVersion":"v1","kind":"ReplicationController",)" + meta("rc-" + n, true) +
           R"(,"spec":{"replicas":0,"selector":{"app":"b)" + n +
           R"("},"template":{"metadata":{"labels":{"app":"b)" + n +
           R"("}},"spec":{"containers":[{"name":"main","image":"nginx:1.27"}]}}}})";
  if (kind == "job")
    return R"({"apiVersion":"batch/v1","kind":"Job",)" + meta("job-" + n, true) +
           R"(,"spec":{"template":{"spec":{"restartPolicy":"Never","containers":[{"name":"main","image":"busybox"}]}}}})";
  if (kind == "node")
    return R"({"apiVersion":"v1","kind":"Node",)" + meta("node-" + n, false) + "}";
  if (kind == "serviceaccount")
    return R"({"apiVersion":"v1","kind":"ServiceAccount",)" + meta("sa-" + n, true) + "}";
  if (kind == "clusterrole")
    return R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",)" +
           meta("cr-" + n, false) +
           R"(,"rules":[{"apiGroups":[""],"resources":["pods"],"verbs":["get"]}]})";
  // The roleRef points at the ClusterRole seeded with the same number, so crb-7 refers to cr-7.
  if (kind == "clusterrolebinding")
    return R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding",)" +
           meta("crb-" + n, false) +
           R"(,"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"cr-)" +
           n + R"("},"subjects":[{"kind":"ServiceAccount","name":"sa-)" + n +
           R"(","namespace":"bench-0"}]})";
  if (kind == "persistentvolume")
    return R"({"apiVersion":"v1","kind":"PersistentVolume",)" + meta("pv-" + n, false) +
           R"(,"spec":{"capacity":{"storage":"1Gi"},"accessModes":["ReadWriteOnce"],"hostPath":{"path":"/d/)" +
           n + R"("}}})";
  if (kind == "secret")
    return R"({"apiVersion":"v1","kind":"Secret",)" + meta("secret-" + n, true) +
           R"(,"type":"Opaque","data":{"password":"cGFzc3dvcmQ="}})";
  if (kind == "configmap")
    return R"({"apiVersion":"v1","kind":"ConfigMap",)" + meta("cm-" + n, true) +
           R"(,"data":{"key":"value"}})";
  // ingress
  return R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress",)" + meta("ing-" + n, true) +
         R"(,"spec":{"rules":[{"host":"h)" + n +
         R"(.example","http":{"paths":[{"path":"/","pathType":"Prefix","backend":{"service":{"name":"svc-)" +
         n + R"(","port":{"number":80}}}}]}}]}})";
}

// One JSON array of every object (the fake reads a document that starts with "[" as JSON).
std::string SeedJson(int per_kind, int round) {
  std::string out = "[";
  // These come first so that the namespaces precede the objects placed in them. They carry no
  // round label, so they are the same in both rounds, and they are not part of main's total.
  for (int i = 0; i < 10; ++i)
    out += R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"bench-)" +
           std::to_string(i) + R"("}},)";
  for (const auto& k : controller::WatchedKinds())
    for (int i = 0; i < per_kind; ++i) out += Object(k.key, i, round) + ",";
  // The last character is a comma even when per_kind is 0, because the ten namespaces are written
  // regardless; it becomes the closing bracket.
  out.back() = ']';
  return out;
}

// Counts what reaches it.
class Counting final : public dispatchers::Dispatcher {
 public:
  void Handle(const event::Event& e) override {
    // The two counters serve different measurements: main waits on updated for the replaced
    // objects, while ControllerRate waits on all, since its body holds additions as well as
    // updates.
    if (e.Reason == "Updated") ++updated;
    ++all;
  }
  zx::Status Init(const watcherconfig::Config&) override { return zx::Ok(); }
  // Atomic because the measuring thread polls these while events are still being handled on other
  // threads.
  std::atomic<long> updated{0};
  std::atomic<long> all{0};
};

// One seed call with room for a large document (the fixture's own call gives up after 10 s).
zx::Status Seed(const zx::testing::FakeApiServer& fake, std::string document) {
  zx::http::FetchOptions o;
  o.method = "POST";
  o.headers = {{"Content-Type", "application/json"}};
  o.body = std::move(document);
  o.allow_http = true;
  o.timeout = std::chrono::minutes(20);
  o.max_body = std::size_t{1} << 30;  // the answer lists what was seeded; it is not kept
  o.on_body = [](std::string_view) { return zx::Ok(); };
  auto r = zx::http::FetchBlocking(
      "http://127.0.0.1:" + std::to_string(fake.control_port()) + "/__fake/seed", std::move(o));
  if (!r) return r.error();
  // Integer division keeps the status class: 201 / 100 is 2 and passes, 404 / 100 is 4 and becomes
  // an error. A request that got no answer has already returned above.
  if (r->status / 100 != 2)
    return zx::Error("seed answered " + std::to_string(r->status) + ": " + r->body);
  return zx::Ok();
}

// Tests pred about every 2 ms on the calling thread, so a time taken from it can be that much
// late. A predicate may record state between calls, as main's does for its end times.
template <typename Pred>
bool PollFor(Pred pred, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last test, so that a condition met during the final sleep still counts as reached.
  return pred();
}

// In memory: a pre-encoded watch body handed over in 16 KiB pieces, after an empty list.
class MemoryBody : public kube::ResponseStream {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  unsigned status() const override { return 200; }
  const boost::beast::http::fields& headers() const override { return headers_; }
  boost::asio::awaitable<zx::Result<std::string>> Read() override {
    // An empty string marks the end of the body.
    if (at_ >= body_.size()) co_return std::string();
    // substr stops at the end of the string, so a body of 40,000 bytes comes as 16,384, 16,384 and
    // 7,232. Pieces end wherever the size falls, in the middle of a JSON line too, as they may on
    // a network.
    std::string piece = body_.substr(at_, 16 * 1024);
    at_ += piece.size();
    co_return piece;
  }
  // Nothing to interrupt: Read returns without waiting.
  void Cancel() override {}

 private:
  std::string body_;
  std::size_t at_ = 0;
  boost::beast::http::fields headers_;
};

// Feeds an informer from memory: an empty list, then the whole body on the first watch, then
// watches that wait until they are cancelled. An instance is good for one run, because the body is
// moved out of it.
class MemoryListerWatcher : public kube::ListerWatcher {
 public:
  explicit MemoryListerWatcher(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<zx::Result<kube::ObjectList>> List(
      std::shared_ptr<kube::Cancellation>) override {
    // No items, at resource version "1". The events main builds start at version 2, so they follow
    // on from this list.
    co_return kube::ObjectList{{}, "1"};
  }
  boost::asio::awaitable<zx::Result<std::unique_ptr<kube::WatchStream>>> Watch(
      std::string, std::shared_ptr<kube::Cancellation> cancel) override {
    // Taken from the second watch on, since the first one moved the body out and left this string
    // empty. Without the wait, an informer that watches again after the end of the body would
    // spin.
    if (body_.empty()) {
      // Nothing more: wait for the stop.
      while (!cancel->cancelled()) {
        // A timer and not a sleep, so the thread running the io_context stays free for other work.
        // A cancel is noticed within about 20 ms.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return zx::Error("stopped");
    }
    co_return kube::WatchStreamFromBody(std::make_unique<MemoryBody>(std::move(body_)));
  }

 private:
  std::string body_;
};

std::string PodJson(int i, int rv) {
  std::string name = "pod-" + std::to_string(i);
  // Name, namespace and uid depend on i alone, so two calls with the same i describe the same pod
  // and differ just in resource version. Adding i to a twelve-digit number keeps the last uid
  // group at its full length, and i % 250 keeps the address's last part below 250.
  return R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":")" + name +
         R"(","namespace":"ns-)" + std::to_string(i % 20) + R"(","uid":"0b6c3f5e-1c2d-4e5f-8a9b-)" +
         std::to_string(100000000000 + i) + R"(","resourceVersion":")" + std::to_string(rv) +
         R"(","creationTimestamp":"2026-12-18T10:00:00Z","labels":{"app":"web","pod-template-hash":"5d4f8b7c9"},)"
         R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d4f8b7c9","uid":"1","controller":true}]},)"
         R"("spec":{"nodeName":"node-1","containers":[{"name":"main","image":"nginx:1.27","ports":[{"containerPort":80}],)"
         R"("resources":{"requests":{"cpu":"100m","memory":"128Mi"}}}]},)"
         R"("status":{"phase":"Running","podIP":"10.0.0.)" +
         std::to_string(i % 250) +
         R"(","conditions":[{"type":"Ready","status":"True"}],"containerStatuses":[{"name":"main","ready":true,"restartCount":0}]}})";
}

// Bare informer and work queue, as bench/kube-informer measures them: events per second.
double BareRate(const std::string& body, long events) {
  kube::RateLimitingQueue<std::string> queue;
  std::atomic<long> processed{0};
  // Stands in for a controller's worker: it takes a key, clears its retry state and marks it done.
  // The loop ends when Get returns nothing after ShutDown.
  std::thread worker([&] {
    while (auto key = queue.Get()) {
      ++processed;
      queue.Forget(*key);
      queue.Done(*key);
    }
  });
  // The body is copied here, before the clock starts, so the caller can use it again for
  // ControllerRate.
  kube::Informer informer(std::make_unique<MemoryListerWatcher>(body));
  std::atomic<long> delivered{0};
  auto deliver = [&](const kube::ObjectPtr& o) {
    queue.Add(kube::ObjectKey(*o));
    // This is what ends the run, so events has to be the exact number of changes in the body; with
    // a larger number the informer would go on waiting.
    if (++delivered == events) informer.Stop();
  };
  // Additions and updates both go through deliver, an update with its new object. There is no
  // delete handler because the body holds just ADDED and MODIFIED events.
  informer.AddEventHandler(
      {deliver, [&](const kube::ObjectPtr&, const kube::ObjectPtr& o) { deliver(o); }, nullptr});
  boost::asio::io_context io;
  auto start = Clock::now();
  auto done = boost::asio::co_spawn(io, informer.Run(), boost::asio::use_future);
  // Runs the informer on this thread and returns once its coroutine has finished; done.get() then
  // passes on an exception it may have ended with.
  io.run();
  done.get();
  // Has to come before the join, as the worker would otherwise stay blocked in Get.
  queue.ShutDown();
  worker.join();
  return events / Seconds(Clock::now() - start);
}

// The same body through the watcher's own pipeline: a metadata-only informer, as the watcher's
// controllers have, and a controller whose dispatcher counts; events per second until every
// change was dispatched.
double ControllerRate(const std::string& body, long events) {
  auto informer = std::make_shared<kube::Informer>(
      clusters::MetadataOnlyListerWatcher(std::make_unique<MemoryListerWatcher>(body)));
  auto counting = std::make_shared<Counting>();
  auto stop = std::make_shared<controller::OneShot>();
  auto counter = std::make_shared<zx::metrics::CounterVec>("bench_events_total", "bench",
                                                           std::vector<std::string>{"a", "b", "c"});
  auto c = controller::Controller::newResourceController("bench", counting, informer, counter,
                                                         "Pod", "v1", stop);
  boost::asio::io_context io;
  auto start = Clock::now();
  // Spawned before the thread below calls io.run(), which would return at once if the context had
  // no work yet.
  auto done = boost::asio::co_spawn(io, informer->Run(), boost::asio::use_future);
  std::thread io_thread([&] { io.run(); });
  // Run blocks until stop is given, hence its own thread. The lambda holds a copy of the shared
  // pointer, which keeps the controller alive while it runs.
  std::thread run([c] { c->Run(); });
  PollFor([&] { return counting->all.load() >= events; }, std::chrono::seconds(600));
  // Uses the count reached and not events, so a run cut off by the time limit still gives the rate
  // it had. It is read before the shutdown below, which therefore costs nothing in the figure.
  const double rate = counting->all.load() / Seconds(Clock::now() - start);
  // Both stops come before the joins: the first lets the controller's Run return, the second ends
  // the informer's coroutine and with it io.run().
  stop->Give();
  informer->Stop();
  run.join();
  io_thread.join();
  done.get();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // The default of 2,500 objects for each of 20 kinds makes 50,000 watched objects.
  const int per_kind = argc > 1 ? std::atoi(argv[1]) : 2500;
  const long memory_events = argc > 2 ? std::atol(argv[2]) : 200000;
  const int kinds = static_cast<int>(controller::WatchedKinds().size());
  const long total = static_cast<long>(per_kind) * kinds;
  std::printf("event-watcher: %d kinds x %d objects = %ld objects, every switch on\n", kinds,
              per_kind, total);

  zx::testing::FakeApiServerOptions fo;
  fo.controllers = false;
  fo.lifetime = std::chrono::seconds(3600);
  auto fake = zx::testing::FakeApiServer::Start(fo);
  if (!fake.ok()) {
    std::printf("  the fake API server did not start: %s\n", fake.error().what().c_str());
    return 1;
  }
  auto seed_start = Clock::now();
  if (auto st = Seed(**fake, SeedJson(per_kind, 1)); !st.ok()) {
    std::printf("  seeding failed: %s\n", st.error().what().c_str());
    return 1;
  }
  std::printf("  seeded in %.1f s\n", Seconds(Clock::now() - seed_start));
  // The process id keeps runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("zx-event-watcher-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto kc = (*fake)->WriteKubeconfig(dir / "config", {.context = "bench"});
  auto store = kubeconfig::NewContextStore();
  // The order matters: kc is checked before its path is read. The context name written above is
  // the one GetContext asks for below.
  if (!kc.ok() ||
      !kubeconfig::LoadAndStoreKubeConfigs(*store, kc->string(), kubeconfig::KubeConfig).ok()) {
    std::printf("  no context\n");
    return 1;
  }
  auto ctx = store->GetContext("bench");
  kube::IoThread io(2);
  auto rest = (*ctx)->ClientSetWithToken(io.executor(), "");
  if (!rest.ok()) {
    std::printf("  no client: %s\n", rest.error().what().c_str());
    return 1;
  }

  // 1a. ListAll of the 20 collections, one after the other; with their resource versions for
  // the raw readers of 3.
  watcherconfig::Config conf;
  conf.Enabled = true;
  // Each kind's flag is a pointer to its switch in conf.Resource, so this turns on the whole table
  // without naming the kinds.
  for (const auto& k : controller::WatchedKinds()) conf.Resource.*k.flag = true;
  const auto specs = controller::ControllerSpecs(conf);
  // Filled in the order of specs, so versions[i] belongs to specs[i]; the raw readers below depend
  // on that.
  std::vector<std::string> versions;
  double json_bytes = 0;
  long listed = 0;
  auto list_start = Clock::now();
  for (const auto& s : specs) {
    auto r = io.Run((*rest)->Resource(s.informer.gvr).ListAll());
    if (!r.ok()) {
      std::printf("  ListAll %s failed: %s\n", s.informer.gvr.resource.c_str(),
                  r.error().what().c_str());
      return 1;
    }
    // A watch from the list's own version starts right after the list: it does not replay the
    // listed objects and misses no change made since.
    versions.push_back(std::string(r->at("metadata").at("resourceVersion").as_string()));
    for (const auto& item : r->at("items").as_array()) {
      // Sizes are summed per item, which leaves the list's envelope out of the yardstick for
      // memory.
      json_bytes += static_cast<double>(json::serialize(item).size());
      ++listed;
    }
  }
  const double list_s = Seconds(Clock::now() - list_start);

  // 3a. Raw watch readers from those versions, counting MODIFIED events.
  std::atomic<long> raw_modified{0};
  std::vector<std::shared_ptr<kube::Cancellation>> cancels;
  std::vector<std::future<void>> readers;
  for (size_t i = 0; i < specs.size(); ++i) {
    auto cancel = std::make_shared<kube::Cancellation>();
    cancels.push_back(cancel);
    auto path = (*rest)->Resource(specs[i].informer.gvr).Path();
    kube::ListOptions lo;
    lo.resource_version = versions[i];
    // An hour, so that the server does not close a quiet watch while the sync and the replacement
    // are being measured.
    lo.timeout_seconds = 3600;
    // Captures nothing and takes what it needs as parameters, which live in the coroutine's frame.
    // A captured value would be gone with this lambda at the end of the loop step, while the
    // coroutine runs on. The count pointer is valid because main waits for the readers before it
    // returns normally.
    auto read = [](std::shared_ptr<kube::RestClient> client, kube::ApiPath path,
                   kube::ListOptions lo, std::shared_ptr<kube::Cancellation> cancel,
                   std::atomic<long>* count) -> boost::asio::awaitable<void> {
      auto w = co_await kube::Watch(client->transport(), path, lo, cancel);
      // A watch that can't be opened ends its reader without a message; it shows as a raw count
      // below the total.
      if (!w.ok()) co_return;
      for (;;) {
        auto e = co_await (*w)->Next();
        if (!e.ok() || !e->has_value()) co_return;
        if ((*e)->type == kube::WatchEventType::kModified) ++*count;
      }
    };
    readers.push_back(boost::asio::co_spawn(
        io.executor(), read(*rest, path, lo, cancel, &raw_modified), boost::asio::use_future));
  }

  // 1b and 2. The watcher: all 20 controllers synced, and the memory it added.
  clusters::ClustersOptions co;
  auto clusters = std::make_shared<clusters::Clusters>(store, co);
  auto counting = std::make_shared<Counting>();
  zx::metrics::Registry registry;
  zx::SignalFanout signals;
  controller::WatcherManager manager({.registry = &registry, .signals = &signals});
  // Read after the lists are done and the raw readers are spawned, so that what those already hold
  // is not charged to the watcher.
  const long rss_before = RssBytes();
  auto sync_start = Clock::now();
  // Start holds its thread until manager.Stop(), so it gets one of its own and main stays free to
  // poll.
  std::thread watcher([&] { manager.Start(conf, counting, store, clusters); });
  bool synced = PollFor(
      [&] {
        auto ws = manager.watchers();
        // The store has one context, so one watcher is expected. The number of controllers is
        // checked as well, since a list still empty or half filled would pass the HasSynced loop
        // too early.
        if (ws.size() != 1 || ws[0]->controllers().size() != specs.size()) return false;
        for (auto& c : ws[0]->controllers())
          if (!c->HasSynced()) return false;
        return true;
      },
      std::chrono::seconds(600));
  // Taken before the pause below, so the extra second is not part of the sync time.
  const double sync_s = Seconds(Clock::now() - sync_start);
  // Let the first list's notifications (logged, counted) settle before the memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_after = RssBytes();
  std::printf(
      "  1. sync of %zu controllers: %.2f s; ListAll of the same %zu collections: %.2f s "
      "(%ld objects); ratio %.2f (target at most 1.5)%s\n",
      specs.size(), sync_s, specs.size(), list_s, listed, sync_s / list_s,
      synced ? "" : " [did not sync]");
  // With 50,000 objects the divisor is 5, so a growth of 100 MiB reads as 20 MiB per 10,000. The
  // JSON figure divides by listed instead, which also counts the ten bench namespaces.
  const double per10k_rss = (rss_after - rss_before) / (total / 10000.0);
  const double per10k_json = json_bytes / (listed / 10000.0);
  std::printf(
      "  2. resident memory added per 10,000 watched objects: %.1f MiB; their JSON in the "
      "list bodies: %.1f MiB; ratio %.2f (target at most 3)\n",
      per10k_rss / 1048576.0, per10k_json / 1048576.0, per10k_rss / per10k_json);

  // 3b. Every object replaced in one seed call.
  auto replace_start = Clock::now();
  // Round 2 has the same names with a new label value, so total objects change. The clock started
  // before this call, so building and sending the document weighs on both rates alike.
  if (auto st = Seed(**fake, SeedJson(per_kind, 2)); !st.ok()) {
    std::printf("  re-seeding failed: %s\n", st.error().what().c_str());
    return 1;
  }
  // The default time point means "not reached yet"; the poll below sets each end once, when its
  // count first reaches total.
  Clock::time_point raw_end{}, watcher_end{};
  PollFor(
      [&] {
        // One reading of the clock for both sides, so neither gains from being tested first.
        const auto now = Clock::now();
        if (raw_end == Clock::time_point{} && raw_modified.load() >= total) raw_end = now;
        if (watcher_end == Clock::time_point{} && counting->updated.load() >= total)
          watcher_end = now;
        return raw_end != Clock::time_point{} && watcher_end != Clock::time_point{};
      },
      std::chrono::seconds(900));
  const double raw_rate = raw_modified.load() / Seconds(raw_end - replace_start);
  const double watcher_rate = counting->updated.load() / Seconds(watcher_end - replace_start);
  std::printf(
      "  3. all %ld objects replaced: %.0f events/s reached the dispatcher (%ld), %.0f "
      "events/s a raw watch reader (%ld); ratio %.2f (target at least 0.9)\n",
      total, watcher_rate, counting->updated.load(), raw_rate, raw_modified.load(),
      watcher_rate / raw_rate);

  // Lets Start return, without which the join below would not end.
  manager.Stop();
  watcher.join();
  // All readers are cancelled first and waited for afterwards, so they wind down together. They
  // must be finished before the transport they read from is shut down.
  for (auto& c : cancels) c->Cancel();
  for (auto& r : readers) r.wait();
  clusters->Stop();
  (*rest)->transport().Shutdown();

  // 4. Capacity in memory.
  const int pods = 5000;
  std::string body;
  for (long e = 0; e < memory_events; ++e) {
    int i = static_cast<int>(e % pods);
    // The first 5,000 events add the pods and the rest update them in turn: event 5,000 is a
    // MODIFIED of pod-0 with version 5002. The default of 200,000 gives 5,000 additions and 39
    // updates for each pod.
    const char* type = e < pods ? "ADDED" : "MODIFIED";
    // One JSON object per line, the form of a Kubernetes watch body. Versions start at 2 because
    // the in-memory list answers with 1.
    body += std::string(R"({"type":")") + type + R"(","object":)" +
            PodJson(i, static_cast<int>(e + 2)) + "}\n";
  }
  // The two rates are measured one after the other on the same body, so they don't compete for the
  // processor.
  const double bare = BareRate(body, memory_events);
  const double through = ControllerRate(body, memory_events);
  std::printf(
      "  4. in memory, %ld watch events: %.0f events/s through the controller, %.0f "
      "events/s bare informer and queue; ratio %.2f (target at least 0.5)\n",
      memory_events, through, bare, through / bare);
  fs::remove_all(dir);
  return 0;
}
