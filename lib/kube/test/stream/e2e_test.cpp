// Watches, informers, exec, port-forward and logs against the fake API server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "zx/kube/api_error.h"
#include "zx/kube/exec.h"
#include "zx/kube/informer.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/logs.h"
#include "zx/kube/portforward.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/watch.h"
#include "zx/testing/fake_apiserver.h"

namespace zx::kube {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

constexpr auto kBound = seconds(20);  // upper bound of any wait on the fake
const GroupVersionResource kPods{"", "v1", "pods"};

// The only object the fake holds at first, so ExampleListWatchAndExec can expect a list of exactly
// one pod. The log annotation is the text that LogFollowStreamsNewLines reads first. The raw
// string keeps \n as two characters, and YAML's double quotes turn them into a line break.
const char kSeed[] = R"(apiVersion: v1
kind: Pod
metadata:
  name: web-1
  namespace: default
  annotations:
    fake.zx/log: "line one\nline two"
spec:
  containers: [{name: main, image: nginx}]
status:
  phase: Running
)";

// The name is pasted into the JSON as it is, so it must need no escaping. The pod has no status; a
// test that needs a phase adds it.
json::object NewPod(const std::string& name) {
  return json::parse(
             R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
             R"(","namespace":"default"},"spec":{"containers":[{"name":"main","image":"nginx"}]}})")
      .as_object();
}

class KubeStreamE2ETest : public ::testing::Test {
 protected:
  // Goes the way a real client does: kubeconfig text, parsed kubeconfig, REST config, client. A
  // failed ASSERT here ends SetUp, and gtest then skips the test body, so the tests can use fake_
  // and client_ unchecked.
  void SetUp() override {
    zx::testing::FakeApiServerOptions options;
    options.seed_yaml = kSeed;
    options.controllers = false;  // nothing changes unless a test changes it
    auto fake = zx::testing::FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    fake_ = std::move(fake).value();
    auto yaml = fake_->KubeconfigYaml();
    ASSERT_TRUE(yaml.ok()) << yaml.error().what();
    auto kubeconfig = ParseKubeconfig(*yaml);
    ASSERT_TRUE(kubeconfig.ok()) << kubeconfig.error().what();
    auto config = RestConfigFromKubeconfig(*kubeconfig);
    ASSERT_TRUE(config.ok()) << config.error().what();
    auto client = RestClient::Create(io_.executor(), *config);
    ASSERT_TRUE(client.ok()) << client.error().what();
    client_ = *client;
  }

  ResourceClient Pods() const { return client_->Resource(kPods).Namespace("default"); }
  // Returns once the fake has answered, so the pod exists before the test's next step. A failed
  // ASSERT leaves only this helper; the test itself goes on, marked as failed.
  void CreatePod(const std::string& name) {
    auto created = io_.Run(Pods().Create(NewPod(name)));
    ASSERT_TRUE(created.ok()) << created.error().what();
  }

  // Members go in reverse order: client_ lets go of its client first, then the fake stops, and
  // io_, on whose executor the client was made, goes last.
  IoThread io_;
  std::unique_ptr<zx::testing::FakeApiServer> fake_;
  std::shared_ptr<RestClient> client_;
};

// The version of the state a list shows. A watch started from it reports what changed after the
// list, without repeating the listed objects.
std::string Rv(const json::object& list) {
  return std::string(list.at("metadata").at("resourceVersion").as_string());
}

TEST_F(KubeStreamE2ETest, WatchResumesAfterTheFakeDropsTheStream) {
  auto list = io_.Run(Pods().List());
  ASSERT_TRUE(list.ok()) << list.error().what();
  ListOptions options;
  // Starting at the list's version keeps web-1 out of the stream, so the first event must be p1.
  options.resource_version = Rv(*list);
  auto watch = io_.Run(Watch(client_->transport(), Pods().Path(), options));
  ASSERT_TRUE(watch.ok()) << watch.error().what();
  CreatePod("p1");
  auto added = io_.Run((*watch)->Next());
  ASSERT_TRUE(added.ok() && added->has_value()) << (added.ok() ? "end" : added.error().what());
  EXPECT_EQ((*added)->type, WatchEventType::kAdded);
  EXPECT_EQ((*added)->object.at("metadata").at("name").as_string(), "p1");
  // Kept as the point to resume from: it is the version of the last event this watch delivered.
  std::string rv = (*added)->ResourceVersion();

  // The fake ends the stream cleanly; a new watch from the last version misses nothing.
  ASSERT_TRUE(fake_->CloseWatches().ok());
  auto end = io_.Run((*watch)->Next());
  ASSERT_TRUE(end.ok()) << end.error().what();
  // A clean end is a good result holding no event, which tells it apart from a broken stream,
  // where the result is an error.
  EXPECT_FALSE(end->has_value());
  CreatePod("p2");  // while no watch is open
  // From p1's version the first event has to be p2: p1 again would mean a repeat, and p3 or
  // nothing a loss.
  options.resource_version = rv;
  watch = io_.Run(Watch(client_->transport(), Pods().Path(), options));
  ASSERT_TRUE(watch.ok()) << watch.error().what();
  auto missed = io_.Run((*watch)->Next());
  ASSERT_TRUE(missed.ok() && missed->has_value());
  EXPECT_EQ((*missed)->object.at("metadata").at("name").as_string(), "p2");

  // A watch from a compacted version is Gone.
  ASSERT_TRUE(fake_->Compact().ok());
  CreatePod("p3");
  ASSERT_TRUE(fake_->Compact().ok());
  // The options still hold p1's version, which is older than p2 and p3 and now compacted away.
  watch = io_.Run(Watch(client_->transport(), Pods().Path(), options));
  // Gone may come as a refusal to open the watch or as the first thing read from an opened one;
  // either will do.
  Error gone = watch.ok() ? io_.Run((*watch)->Next()).error() : watch.error();
  EXPECT_TRUE(IsGone(gone)) << gone.what();
}

// Notifications seen by an informer, awaited from the test thread.
class Seen {
 public:
  // The handlers keep a pointer to this object, so it must stay alive until the informer has
  // stopped calling them.
  ResourceEventHandlers Handlers() {
    return {
        [this](const ObjectPtr& o) { Push("add " + ObjectKey(*o)); },
        [this](const ObjectPtr& o, const ObjectPtr&) { Push("update " + ObjectKey(*o)); },
        [this](const DeletedObject& d) {
          // The prefix keeps a deletion that arrived as an event apart from one worked out from a
          // new list, where the object was simply absent.
          Push((std::holds_alternative<Tombstone>(d) ? "tombstone " : "delete ") + DeletionKey(d));
        }};
  }
  // Entries are never removed and the predicate is tested before sleeping, so an entry pushed
  // before this call counts too. False means that kBound passed without it.
  bool WaitFor(const std::string& entry) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return Has(entry); });
  }
  int Count(const std::string& entry) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), entry));
  }

 private:
  void Push(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The caller holds mu_; wait_for has it locked whenever it runs the predicate.
  bool Has(const std::string& e) { return std::find(seen_.begin(), seen_.end(), e) != seen_.end(); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;  // guarded by mu_
};

// Counts lists and can hold the next watch until the test lets it go.
class GatedListerWatcher : public ListerWatcher {
 public:
  explicit GatedListerWatcher(std::unique_ptr<ListerWatcher> inner) : inner_(std::move(inner)) {}
  // Atomic, as is the flag below, because the test thread uses them while the informer's thread
  // runs List and Watch.
  std::atomic<int> lists{0};
  std::atomic<bool> hold_next_watch{false};
  // A promise can be set only once, so one object of this class can hold one watch in its life.
  std::promise<void> held;     // set once a watch is held
  std::promise<void> release;  // the test lets the watch go

  asio::awaitable<Result<ObjectList>> List(std::shared_ptr<Cancellation> cancel) override {
    ++lists;
    co_return co_await inner_->List(std::move(cancel));
  }
  asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(
      std::string rv, std::shared_ptr<Cancellation> cancel) override {
    // The exchange reads and clears the flag in one step: one watch is held, and the retries after
    // it pass straight through.
    if (hold_next_watch.exchange(false)) {
      held.set_value();
      release.get_future().wait_for(kBound);  // blocks only the informer's own thread
    }
    // The version is the one the informer asked for before the hold, however much the fake has
    // changed since. That is how the test makes it out of date.
    co_return co_await inner_->Watch(std::move(rv), std::move(cancel));
  }

 private:
  std::unique_ptr<ListerWatcher> inner_;
};

TEST_F(KubeStreamE2ETest, InformerSurvivesDropsAndRelistsAfterGone) {
  auto gated = std::make_unique<GatedListerWatcher>(NewListerWatcher(client_, kPods, "default"));
  // Taken before the move below. The informer then owns the object, which stays at the same
  // address, so the reference is good as long as the informer lives.
  GatedListerWatcher& lw = *gated;
  InformerOptions options;
  // Keeps the first retries after the faults below short against the 20 seconds of kBound.
  options.initial_backoff = std::chrono::milliseconds(10);
  std::mutex errors_mu;
  std::vector<Error> errors;
  // Called while the test thread is running, so the list of errors needs its own lock.
  options.on_error = [&](const Error& e) {
    std::lock_guard lock(errors_mu);
    errors.push_back(e);
  };
  Informer informer(std::move(gated), options);
  Seen seen;
  informer.AddEventHandler(seen.Handlers());
  // A thread apart from io_, because the gate blocks the thread it runs on while the test still
  // makes requests through io_.
  IoThread informer_io;
  std::future<void> done = asio::co_spawn(informer_io.context(), informer.Run(), asio::use_future);
  // Also when an assertion below fails: Run must have returned before informer_io goes.
  struct StopAtExit {
    // Declared last, so destroyed first: the handlers and on_error refer to seen, errors and
    // errors_mu, which must also outlive Run.
    Informer& informer;
    std::future<void>& done;
    ~StopAtExit() {
      informer.Stop();
      done.wait_for(kBound);
    }
  } stop_at_exit{informer, done};
  ASSERT_TRUE(informer.WaitForSync(kBound));
  EXPECT_EQ(seen.Count("add default/web-1"), 1);

  CreatePod("p1");
  ASSERT_TRUE(seen.WaitFor("add default/p1"));
  // A clean end of the stream.
  ASSERT_TRUE(fake_->CloseWatches().ok());
  CreatePod("p2");
  ASSERT_TRUE(seen.WaitFor("add default/p2"));
  // A connection reset on the next watch.
  zx::testing::FakeFault reset;
  reset.method = "GET";
  // Matches watches only, so that the lists the informer makes in between are not reset.
  reset.path = "^/api/v1/namespaces/default/pods\\?.*watch=true";
  reset.reset = true;
  // Used up by one request, so the informer's next try gets through.
  reset.times = 1;
  ASSERT_TRUE(fake_->InjectFault(reset).ok());
  // Closed only after the fault is in place, so that the watch the informer opens next is the one
  // to meet it.
  ASSERT_TRUE(fake_->CloseWatches().ok());
  CreatePod("p3");
  ASSERT_TRUE(seen.WaitFor("add default/p3"));
  // p3 came with the new list; p3b can only come through the watch that followed it, so that
  // watch is open at the fake before the next step closes it.
  CreatePod("p3b");
  ASSERT_TRUE(seen.WaitFor("add default/p3b"));

  // A watch from a version the fake has compacted away: 410, then a new list.
  int lists_before = lw.lists.load();
  // Set before the close: the open watch has passed the gate already, and the one that replaces it
  // is held.
  lw.hold_next_watch = true;
  ASSERT_TRUE(fake_->CloseWatches().ok());
  // From here the informer has no stream, so it sees neither the creation of p4 nor the deletion
  // of p1 as an event.
  ASSERT_EQ(lw.held.get_future().wait_for(kBound), std::future_status::ready);
  CreatePod("p4");
  auto deleted = io_.Run(Pods().Delete("p1"));
  ASSERT_TRUE(deleted.ok()) << deleted.error().what();
  ASSERT_TRUE(fake_->Compact().ok());
  // The held watch now asks for a version that is compacted away. The new list that follows shows
  // p4 as an addition and p1, which is missing from it, as a tombstone.
  lw.release.set_value();
  ASSERT_TRUE(seen.WaitFor("add default/p4"));
  ASSERT_TRUE(seen.WaitFor("tombstone default/p1"));
  EXPECT_GT(lw.lists.load(), lists_before);
  {
    std::lock_guard lock(errors_mu);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const Error& e) {
      // The Gone error may be wrapped in others, so the whole chain of causes is searched.
      for (const Error* c = &e; c != nullptr; c = c->cause()) {
        if (IsGone(*c)) return true;
      }
      return false;
    }));
  }
  // The re-list did not report the unchanged objects as updates.
  EXPECT_EQ(seen.Count("update default/web-1"), 0);
  EXPECT_EQ(seen.Count("update default/p2"), 0);
  EXPECT_EQ(seen.Count("add default/web-1"), 1);
  EXPECT_EQ(informer.store().size(), 5u);  // web-1, p2, p3, p3b, p4
  EXPECT_NE(informer.store().Get("default/p4"), nullptr);

  // The informer's watches ask for bookmarks and a server time-out of 5 to 10 minutes, from
  // the version it knows.
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok()) << requests.error().what();
  int watches = 0;
  for (const auto& r : *requests) {
    // Lists use the same path, so only the query tells a watch from them.
    if (r.path != "/api/v1/namespaces/default/pods" ||
        r.query.find("watch=true") == std::string::npos) {
      continue;
    }
    ++watches;
    EXPECT_NE(r.query.find("allowWatchBookmarks=true"), std::string::npos) << r.query;
    EXPECT_NE(r.query.find("resourceVersion="), std::string::npos) << r.query;
    auto at = r.query.find("timeoutSeconds=");
    ASSERT_NE(at, std::string::npos) << r.query;
    // atoi stops at the first character that is not a digit, so parameters after the number do no
    // harm: "timeoutSeconds=432&watch=true" gives 432.
    int timeout = std::atoi(r.query.c_str() + at + std::strlen("timeoutSeconds="));
    EXPECT_GE(timeout, 300);
    EXPECT_LT(timeout, 600);
  }
  // The first watch and one after each of the three CloseWatches calls make 4; retries can add
  // more.
  EXPECT_GE(watches, 4);

  informer.Stop();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST_F(KubeStreamE2ETest, ExecAndPortForwardMoveBytesBothWays) {
  Transport& t = client_->transport();
  // Output, error output and an exit code.
  auto run =
      io_.Run(ExecAndCollect(t, {.ns = "default",
                                 .pod = "web-1",
                                 .command = {"sh", "-c", "echo hi; echo oops >&2; exit 3"}}));
  ASSERT_TRUE(run.ok()) << run.error().what();
  EXPECT_EQ(run->stdout_data, "hi\n");
  EXPECT_EQ(run->stderr_data, "oops\n");
  // A command that fails is still a good result: the error is for an exec that could not be
  // carried out, and the code 3 is data.
  EXPECT_EQ(run->exit_code, 3);
  // Input through to the end of stdin (the v5 close signal).
  auto cat = io_.Run(
      ExecAndCollect(t, {.ns = "default", .pod = "web-1", .command = {"cat"}, .stdin = true},
                     "to the pod and back\n"));
  ASSERT_TRUE(cat.ok()) << cat.error().what();
  EXPECT_EQ(cat->stdout_data, "to the pod and back\n");
  EXPECT_EQ(cat->exit_code, 0);

  // Port-forward: the fake echoes what a port receives.
  auto pf = io_.Run(PortForward(t, {.ns = "default", .pod = "web-1", .ports = {8080, 9090}}));
  ASSERT_TRUE(pf.ok()) << pf.error().what();
  // The first argument is an index into ports, not a port number: 0 is 8080 and 1 is 9090.
  ASSERT_TRUE(io_.Run((*pf)->Write(1, "ping on 9090")).ok());
  std::string echoed;
  // The echo may come in several pieces, so reading goes on until all 12 bytes are there.
  while (echoed.size() < std::string("ping on 9090").size()) {
    auto data = io_.Run((*pf)->Read());
    ASSERT_TRUE(data.ok() && data->has_value()) << (data.ok() ? "closed" : data.error().what());
    EXPECT_EQ((*data)->port_index, 1u);
    echoed += (*data)->data;
  }
  EXPECT_EQ(echoed, "ping on 9090");
  (*pf)->Cancel();

  // The cluster refusing either is said plainly.
  ASSERT_TRUE(fake_->Set("portforward", "off").ok());
  auto refused = io_.Run(PortForward(t, {.ns = "default", .pod = "web-1", .ports = {8080}}));
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // reason after the colon open.
  EXPECT_EQ(refused.error().what().rfind(
                "the cluster refused port forwarding over WebSocket (v4.channel.k8s.io) for pod "
                "default/web-1: ",
                0),
            0u)
      << refused.error().what();
  ASSERT_TRUE(fake_->Set("exec", "off").ok());
  auto no_exec = io_.Run(ExecAndCollect(t, {.ns = "default", .pod = "web-1", .command = {"ls"}}));
  ASSERT_FALSE(no_exec.ok());
  EXPECT_NE(no_exec.error().what().find("exec over WebSocket is switched off"), std::string::npos)
      << no_exec.error().what();
}

TEST_F(KubeStreamE2ETest, LogFollowStreamsNewLines) {
  auto logs = io_.Run(StreamPodLogs(client_->transport(), "default", "web-1", {.follow = true}));
  ASSERT_TRUE(logs.ok()) << logs.error().what();
  std::string text;
  // A followed log stays open after the last line, so ReadAll would not return yet. Read up to the
  // known last line instead, as a piece need not be a whole line.
  while (text.find("line two\n") == std::string::npos) {
    auto piece = io_.Run((*logs)->Read());
    ASSERT_TRUE(piece.ok() && !piece->empty()) << (piece.ok() ? "ended" : piece.error().what());
    text += *piece;
  }
  EXPECT_EQ(text, "line one\nline two\n");
  // "end" closes the followed stream, which is what lets the ReadAll below finish.
  auto appended =
      fake_->Control("POST", "/__fake/logs",
                     R"({"namespace":"default","pod":"web-1","text":"line three\n","end":true})");
  ASSERT_TRUE(appended.ok()) << appended.error().what();
  auto rest = io_.Run((*logs)->ReadAll());
  ASSERT_TRUE(rest.ok()) << rest.error().what();
  EXPECT_EQ(rest.value(), "line three\n");
  auto missing = io_.Run(StreamPodLogs(client_->transport(), "default", "nope", {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().what();
}

// The layer in a few lines: list the pods, watch them, exec into the new one.
TEST_F(KubeStreamE2ETest, ExampleListWatchAndExec) {
  ResourceClient pods = client_->Resource({"", "v1", "pods"}).Namespace("default");
  auto list = io_.Run(pods.ListAll());
  ASSERT_TRUE(list.ok()) << list.error().what();
  ASSERT_EQ(list->at("items").as_array().size(), 1u);

  ListOptions from_list;
  from_list.resource_version = Rv(*list);
  auto watch = io_.Run(Watch(client_->transport(), pods.Path(), from_list));
  ASSERT_TRUE(watch.ok()) << watch.error().what();
  json::object pod = NewPod("shell");
  // The controllers are off, so nothing in the fake would move the pod to Running by itself.
  pod["status"] = json::object{{"phase", "Running"}};
  ASSERT_TRUE(io_.Run(pods.Create(pod)).ok());
  auto event = io_.Run((*watch)->Next());
  ASSERT_TRUE(event.ok() && event->has_value());
  std::string name(event->value().object.at("metadata").at("name").as_string());
  EXPECT_EQ(name, "shell");
  // The last argument sends the patch to the status subresource; a merge patch changes the fields
  // it names and keeps the rest.
  auto patched = io_.Run(
      pods.Patch(name, PatchType::Merge, R"({"status":{"phase":"Running"}})", {}, "status"));
  ASSERT_TRUE(patched.ok()) << patched.error().what();

  auto hello = io_.Run(
      ExecAndCollect(client_->transport(),
                     {.ns = "default", .pod = name, .command = {"echo", "hello from", name}}));
  ASSERT_TRUE(hello.ok()) << hello.error().what();
  // echo joins its arguments with a blank, so "hello from" and "shell" make one line.
  EXPECT_EQ(hello->stdout_data, "hello from shell\n");
  EXPECT_EQ(hello->exit_code, 0);
}

}  // namespace
}  // namespace zx::kube
