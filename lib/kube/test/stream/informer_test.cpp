/*
 * Drives an Informer through scripted list answers and watch streams, then checks its
 * notifications, store, call order and back-off delays. In most tests a Harness ties a
 * ScriptedListerWatcher, a Recorder and a fake sleep to one Informer: the test fills the queues,
 * calls Run and reads the records. Such a run ends when the informer asks for an answer that is
 * not queued, because that call stops it. The last two tests use real threads instead, to check
 * that Stop cuts a long wait short and that an IoThread can be destroyed once the coroutine on it
 * is done.
 */
#include "zx/kube/informer.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

namespace zx::kube {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

json::object Pod(const std::string& name, const std::string& rv,
                 const std::string& ns = "default") {
  return json::object{{"kind", "Pod"},
                      {"metadata", {{"name", name}, {"namespace", ns}, {"resourceVersion", rv}}}};
}
WatchEvent Ev(WatchEventType type, json::object object) {
  return WatchEvent{type, std::move(object)};
}
// Carries a version and no name, so it can move the point a watch resumes from but gives handlers
// nothing to report.
WatchEvent Bookmark(const std::string& rv) {
  return Ev(WatchEventType::kBookmark, json::object{{"metadata", {{"resourceVersion", rv}}}});
}
Error Gone() {
  return Error("too old resource version: 1 (5)")
      .WithCode(zx::ErrorCode::kGone)
      .WithReason("Expired");
}

struct End {};  // the server ends the stream cleanly
using WatchStep = std::variant<WatchEvent, Error, End>;

class ScriptedStream : public WatchStream {
 public:
  explicit ScriptedStream(std::vector<WatchStep> steps) : steps_(steps.begin(), steps.end()) {}
  asio::awaitable<Result<std::optional<WatchEvent>>> Next() override {
    // A script that runs out reads as a clean end, just like End, so a script of one Bookmark
    // delivers that event and then ends.
    if (steps_.empty()) co_return std::optional<WatchEvent>();
    WatchStep step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* e = std::get_if<WatchEvent>(&step)) co_return std::optional<WatchEvent>(*e);
    if (auto* e = std::get_if<Error>(&step)) co_return *e;
    co_return std::optional<WatchEvent>();
  }
  // Next never suspends on a scripted stream, so there is no pending read to wake.
  void Cancel() override {}

 private:
  std::deque<WatchStep> steps_;
};

// Plays a script of list answers and watch streams, recording the calls. When the script is
// over it stops the informer.
class ScriptedListerWatcher : public ListerWatcher {
 public:
  std::deque<Result<ObjectList>> lists;
  // The outer Result answers the Watch call itself, and the steps are what its stream then gives.
  // An outer Error is a refused watch; an Error step is a stream that opened and broke later.
  std::deque<Result<std::vector<WatchStep>>> watches;
  std::vector<std::string> calls;
  // Not owned, since the informer owns this object. It must be set before Run, because Over calls
  // through it.
  Informer* informer = nullptr;

  asio::awaitable<Result<ObjectList>> List(std::shared_ptr<Cancellation>) override {
    // Logged before the queue is checked, so the call that finds the queue empty and ends the run
    // shows up in calls too.
    calls.push_back("list");
    if (lists.empty()) co_return Over();
    Result<ObjectList> r = std::move(lists.front());
    lists.pop_front();
    co_return r;
  }
  asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(
      std::string rv, std::shared_ptr<Cancellation>) override {
    calls.push_back("watch " + rv);
    if (watches.empty()) co_return Over();
    Result<std::vector<WatchStep>> w = std::move(watches.front());
    watches.pop_front();
    if (!w.ok()) co_return w.error();
    co_return std::unique_ptr<WatchStream>(std::make_unique<ScriptedStream>(std::move(w).value()));
  }

 private:
  // Stops the informer first and fails the call second, so the error reaches an informer that is
  // already stopped and adds no delay to the sleeps a test compares.
  Error Over() {
    informer->Stop();
    return Error("script over");
  }
};

// Records notifications as "add ns/name@rv", "update ns/name@rv->rv", "delete ns/name@rv"
// and "tombstone ns/name@rv".
struct Recorder {
  std::vector<std::string> seen;
  static std::string Id(const ObjectPtr& o) {
    return ObjectKey(*o) + "@" + ObjectResourceVersion(*o);
  }
  ResourceEventHandlers Handlers() {
    return {[this](const ObjectPtr& o) { seen.push_back("add " + Id(o)); },
            [this](const ObjectPtr& a, const ObjectPtr& b) {
              seen.push_back("update " + Id(a) + "->" + ObjectResourceVersion(*b));
            },
            [this](const DeletedObject& d) {
              // The object in a tombstone is the last state the store had, so its version can be
              // older than the list that revealed the deletion.
              if (auto* t = std::get_if<Tombstone>(&d)) {
                seen.push_back("tombstone " + t->key + "@" + ObjectResourceVersion(*t->object));
              } else {
                seen.push_back("delete " + Id(std::get<ObjectPtr>(d)));
              }
            }};
  }
};

// The option callbacks and the recorder's handlers keep pointers into this object, so it must stay
// at one address while the informer can call them.
struct Harness {
  // Borrowed from informer, which takes ownership of it in the constructor; valid only as long as
  // informer is.
  ScriptedListerWatcher* lw;
  std::unique_ptr<Informer> informer;
  Recorder recorder;
  std::vector<milliseconds> sleeps;
  std::vector<std::string> errors;

  explicit Harness(double random = 0) {
    auto owned = std::make_unique<ScriptedListerWatcher>();
    lw = owned.get();
    InformerOptions options;
    // A constant in place of real randomness makes each delay exact: 0 leaves the plain doubling,
    // 0.5 adds half of the delay to it.
    options.random = [random] { return random; };
    // Records the delay and finishes at once, so a test that backs off for minutes in total still
    // runs without waiting.
    options.sleep = [this](milliseconds d) -> asio::awaitable<void> {
      sleeps.push_back(d);
      co_return;
    };
    options.on_error = [this](const Error& e) {
      // Failed lists and watches are part of the scripts and would crowd the record, so only
      // errors whose text starts with "event handler" are kept.
      if (e.what().rfind("event handler", 0) == 0) errors.push_back(e.what());
    };
    informer = std::make_unique<Informer>(std::move(owned), options);
    // Can only be done now, because the lister had to exist before the informer that owns it.
    lw->informer = informer.get();
    informer->AddEventHandler(recorder.Handlers());
  }
  void Run() {
    asio::io_context io;
    // The io_context runs out of work when the informer's Run returns, so io.run() comes back only
    // after the whole script has been played.
    asio::co_spawn(io, informer->Run(), asio::detached);
    io.run();
  }
};

ObjectList List(std::vector<json::object> items, std::string rv) {
  return ObjectList{std::move(items), std::move(rv)};
}

TEST(KubeInformerTest, ListThenWatchAndResumeAfterACleanEnd) {
  Harness h;
  // Has no namespace, so it tests the key of a cluster-scoped object next to the two pods.
  json::object node{{"kind", "Node"}, {"metadata", {{"name", "node-1"}, {"resourceVersion", "3"}}}};
  h.lw->lists.push_back(List({Pod("a", "1"), Pod("b", "2", "kube-system"), node}, "10"));
  h.lw->watches.push_back(std::vector<WatchStep>{
      Ev(WatchEventType::kAdded, Pod("c", "11")), Ev(WatchEventType::kModified, Pod("a", "12")),
      Ev(WatchEventType::kDeleted, Pod("b", "13", "kube-system")), Bookmark("14"), End{}});
  // This script has no End, yet its stream ends cleanly after one event. The informer then watches
  // from 15, finds no script and stops, which is why "watch 15" is the last call.
  h.lw->watches.push_back(std::vector<WatchStep>{
      Ev(WatchEventType::kAdded, Pod("a", "15"))});  // ADDED for a known key is an update
  h.Run();
  EXPECT_EQ(h.recorder.seen,
            (std::vector<std::string>{"add default/a@1", "add kube-system/b@2", "add node-1@3",
                                      "add default/c@11", "update default/a@1->12",
                                      "delete kube-system/b@13", "update default/a@12->15"}));
  // A clean end resumes from the bookmark's version, with neither a list nor a back-off.
  EXPECT_EQ(h.lw->calls, (std::vector<std::string>{"list", "watch 10", "watch 14", "watch 15"}));
  // The final "watch 15" call failed, but only after the informer had been stopped, so it left no
  // delay either.
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_TRUE(h.informer->HasSynced());
  EXPECT_EQ(h.informer->LastSyncResourceVersion(), "15");
  const Store& store = h.informer->store();
  // A cluster-scoped object is keyed by its name alone, in the "" namespace bucket.
  EXPECT_EQ(store.Keys(), (std::vector<std::string>{"default/a", "default/c", "node-1"}));
  EXPECT_EQ(store.ByNamespace("").size(), 1u);
  EXPECT_EQ(ObjectResourceVersion(*store.Get("default/a")), "15");
  EXPECT_EQ(store.ByNamespace("default").size(), 2u);
  // Deleting its last object must leave nothing to find under the namespace.
  EXPECT_TRUE(store.ByNamespace("kube-system").empty());
  EXPECT_EQ(store.Get("kube-system/b"), nullptr);
}

TEST(KubeInformerTest, RelistAfterGoneReportsOnlyRealChanges) {
  Harness h;
  h.lw->lists.push_back(List({Pod("same", "1"), Pod("changed", "2"), Pod("gone", "3")}, "10"));
  h.lw->watches.push_back(std::vector<WatchStep>{Gone()});
  // Compared with the store from the first list, "same" keeps version 1 and is silent, "changed"
  // goes from 2 to 7, "new" was not there before, and "gone" is missing. No watch event told of
  // that deletion, so it comes as a tombstone with the stored version 3.
  h.lw->lists.push_back(List({Pod("same", "1"), Pod("changed", "7"), Pod("new", "8")}, "20"));
  h.lw->watches.push_back(std::vector<WatchStep>{Bookmark("21")});
  h.Run();
  EXPECT_EQ(h.recorder.seen,
            (std::vector<std::string>{"add default/same@1", "add default/changed@2",
                                      "add default/gone@3", "update default/changed@2->7",
                                      "add default/new@8", "tombstone default/gone@3"}));
  EXPECT_EQ(h.lw->calls,
            (std::vector<std::string>{"list", "watch 10", "list", "watch 20", "watch 21"}));
  // One delay, for the Gone. The second stream delivered a bookmark before it ended, so the watch
  // from 21 follows without a wait.
  EXPECT_EQ(h.sleeps, (std::vector<milliseconds>{milliseconds(800)}));
  // The key comes from the tombstone itself, so a null object does no harm.
  EXPECT_EQ(DeletionKey(Tombstone{"default/gone", nullptr}), "default/gone");
}

TEST(KubeInformerTest, BackoffDoublesToItsCapAndResetsOnceAWatchDelivers) {
  Harness h;
  // The four failed lists give the delays 800, 1600, 3200 and 6400.
  for (int i = 0; i < 4; ++i) h.lw->lists.push_back(Error("connection refused"));
  h.lw->lists.push_back(List({}, "1"));
  // A broken stream, a refused watch, then a watch that works and then breaks.
  h.lw->watches.push_back(std::vector<WatchStep>{Error("watch stream broken")});
  h.lw->lists.push_back(List({}, "2"));
  // The broken stream before this costs 12800 and this refused watch 25600. Each follows a list
  // that worked, so a good list alone does not reset the back-off.
  h.lw->watches.push_back(Error("Get \"http://h\": connection reset"));
  // Doubling 25600 would give 51200, so these three rounds stay at the cap of 30000.
  for (int i = 0; i < 3; ++i) {
    h.lw->lists.push_back(List({}, "3"));
    h.lw->watches.push_back(std::vector<WatchStep>{Gone()});
  }
  h.lw->lists.push_back(List({}, "4"));
  // A bookmark counts as a delivery. It resets the back-off, so the break right after it costs 800
  // again.
  h.lw->watches.push_back(std::vector<WatchStep>{Bookmark("5"), Error("broken")});
  h.lw->lists.push_back(List({}, "6"));
  h.Run();
  std::vector<milliseconds> want;
  for (int ms : {800, 1600, 3200, 6400, 12800, 25600, 30000, 30000, 30000, 800}) {
    want.push_back(milliseconds(ms));
  }
  EXPECT_EQ(h.sleeps, want);
  // Every list here is empty and the watches carry only bookmarks and errors, so nothing may reach
  // the handlers.
  EXPECT_FALSE(h.recorder.seen.size());
}

TEST(KubeInformerTest, WatchesEndedAtOnceWithoutEventsBackOff) {
  Harness h;
  h.lw->lists.push_back(List({}, "1"));
  h.lw->watches.push_back(std::vector<WatchStep>{End{}});
  h.lw->lists.push_back(List({}, "1"));
  h.lw->watches.push_back(std::vector<WatchStep>{End{}});
  h.Run();
  // A stream that ends without an event is not resumed like one that delivered: the informer
  // waits, then lists again. The third list finds no answer and ends the run.
  EXPECT_EQ(h.lw->calls, (std::vector<std::string>{"list", "watch 1", "list", "watch 1", "list"}));
  EXPECT_EQ(h.sleeps, (std::vector<milliseconds>{milliseconds(800), milliseconds(1600)}));
}

TEST(KubeInformerTest, JitterAddsToTheDelayWithinTheCap) {
  Harness h(0.5);
  for (int i = 0; i < 7; ++i) h.lw->lists.push_back(Error("down"));
  h.Run();
  std::vector<milliseconds> want;
  // Each delay is the plain one plus half of it: 800 gives 1200 and 12800 gives 19200. 25600 would
  // give 38400, so the cap applies after the jitter and cuts it to 30000.
  for (int ms : {1200, 2400, 4800, 9600, 19200, 30000, 30000}) want.push_back(milliseconds(ms));
  EXPECT_EQ(h.sleeps, want);
  // No list has succeeded, and failed attempts must not count as a sync.
  EXPECT_FALSE(h.informer->HasSynced());
}

TEST(KubeInformerTest, LateHandlersGetTheKnownObjectsAndFaultyHandlersAreContained) {
  Harness h;
  h.lw->lists.push_back(List({Pod("a", "1"), Pod("b", "2")}, "10"));
  Recorder late;
  h.lw->watches.push_back(std::vector<WatchStep>{});
  int throws = 0;
  // Only the add callback is set; the update and delete callbacks are left null. Two pods are
  // listed, so a count of 2 shows that the first throw does not drop the handler.
  h.informer->AddEventHandler({[&](const ObjectPtr&) {
                                 ++throws;
                                 throw std::runtime_error("handler fault");
                               },
                               nullptr, nullptr});
  h.Run();
  // Run has already returned, so these adds can only come from the store, replayed inside
  // AddEventHandler itself.
  h.informer->AddEventHandler(late.Handlers());
  EXPECT_EQ(late.seen, (std::vector<std::string>{"add default/a@1", "add default/b@2"}));
  EXPECT_EQ(h.recorder.seen.size(), 2u);  // the faulty handler did not stop the others
  EXPECT_EQ(throws, 2);
  EXPECT_EQ(h.errors, (std::vector<std::string>{"event handler failed: handler fault",
                                                "event handler failed: handler fault"}));
}

// A stream that never delivers: Next waits on a timer until Cancel.
class IdleStream : public WatchStream {
 public:
  asio::awaitable<Result<std::optional<WatchEvent>>> Next() override {
    std::shared_ptr<asio::steady_timer> timer;
    auto executor = co_await asio::this_coro::executor;
    {
      // The check of cancelled_ and the storing of the timer share one lock. Cancel therefore
      // either comes first and is seen here, or comes later and finds a timer to cancel. The block
      // ends before the co_await, so the mutex is not held while suspended.
      std::lock_guard lock(mu_);
      if (cancelled_) co_return Error("cancelled").WithCode(zx::ErrorCode::kCancelled);
      timer_ = std::make_shared<asio::steady_timer>(executor, std::chrono::hours(1));
      timer = timer_;
    }
    boost::system::error_code ec;
    // Cancelling the timer completes the wait with an error. Redirected into ec it does not throw,
    // and Next can return its own error instead.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Error("cancelled").WithCode(zx::ErrorCode::kCancelled);
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Cancel may come from another thread, and a timer must not be used from two threads at once,
    // so the cancel is posted to the timer's own executor. The lambda's copy of the pointer keeps
    // the timer alive until then.
    if (auto t = timer_) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;                     // guarded by mu_
  std::shared_ptr<asio::steady_timer> timer_;  // guarded by mu_
};

class IdleListerWatcher : public ListerWatcher {
 public:
  // Picks what the informer gets stuck in: the back-off after a failed list if true, a watch that
  // never delivers if false.
  explicit IdleListerWatcher(bool fail_list) : fail_list_(fail_list) {}
  asio::awaitable<Result<ObjectList>> List(std::shared_ptr<Cancellation>) override {
    if (fail_list_) co_return Error("down");
    co_return ObjectList{{Pod("a", "1")}, "5"};
  }
  asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(
      std::string, std::shared_ptr<Cancellation>) override {
    co_return std::unique_ptr<WatchStream>(std::make_unique<IdleStream>());
  }

 private:
  bool fail_list_;
};

TEST(KubeInformerTest, StopEndsAPendingWatchOrBackoff) {
  for (bool fail_list : {false, true}) {
    InformerOptions options;
    // No fake sleep is set here, so a back-off really waits. At an hour, the join below can only
    // finish in reasonable time if Stop ends the wait.
    options.initial_backoff = std::chrono::hours(1);
    options.max_backoff = std::chrono::hours(1);
    Informer informer(std::make_unique<IdleListerWatcher>(fail_list), options);
    asio::io_context io;
    // Spawned before the thread starts, so that io.run() finds work and does not return at once.
    asio::co_spawn(io, informer.Run(), asio::detached);
    std::thread runner([&] { io.run(); });
    // With a failing list a sync can never come, so a zero timeout just reads the current state.
    // Otherwise up to 20 seconds are allowed for the first list.
    EXPECT_EQ(informer.WaitForSync(std::chrono::seconds(fail_list ? 0 : 20)), !fail_list);
    informer.Stop();
    runner.join();  // Run returned although the watch or the back-off had an hour to go
    EXPECT_TRUE(informer.stopped());
    EXPECT_EQ(informer.HasSynced(), !fail_list);
  }
}

// The informer's usual set-up: Run on an IoThread of its own while every list and watch read
// hops to the transport's executor and back. Each hop ends on the transport's thread after the
// informer has resumed (it gives back the work it held on the informer's context), so the
// informer's IoThread must not go away before that, though Run has returned.
TEST(KubeInformerTest, ItsIoThreadCanGoAsSoonAsRunReturns) {
  // Lives outside the loop, so its thread may still be finishing a hop from one round when that
  // round's informer_io is destroyed.
  IoThread transport_io;
  auto answer = []() -> asio::awaitable<int> { co_return 1; };
  // The outcome depends on how the two threads interleave, so the round is repeated many times.
  for (int i = 0; i < 400; ++i) {
    IoThread informer_io;
    // The coroutine reaches its captures through this lambda object, so run has to outlive it;
    // waiting on done below sees to that.
    auto run = [&]() -> asio::awaitable<void> {
      for (int hop = 0; hop < 4; ++hop) {
        int got = co_await asio::co_spawn(transport_io.executor(), answer(), asio::use_awaitable);
        EXPECT_EQ(got, 1);
      }
    };
    auto done = asio::co_spawn(informer_io.context(), run(), asio::use_future);
    // A context freed too early shows as a crash, or as a hang when a later context reuses its
    // memory.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << i;
  }
}

}  // namespace
}  // namespace zx::kube
