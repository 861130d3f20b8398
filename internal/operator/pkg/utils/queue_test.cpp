/*
 * Exercises the queue through its public methods with real worker threads and two test processors,
 * one failing a set number of runs, the other holding its runs at a gate. Tests whose operations
 * reach a worker call WaitUntilDone before they read the final record, since the work ends on
 * another thread. Where the gate is used, it is opened before the test ends, because stopping the
 * queue waits for its workers. The times given to WaitUntilDone are upper limits, so a fast run is
 * not slowed by them.
 */
#include "pkg/utils/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zephranox::utils {
namespace {

using namespace std::chrono_literals;

// A processor that fails its first `failures` runs and records the pause between runs.
class FlakyProcessor : public OperationProcessor {
 public:
  explicit FlakyProcessor(int failures) : failures_(failures) {}
  bool CanProcess(const std::string&) const override { return true; }
  zx::Status ProcessOperation(const Operation& op) override {
    std::lock_guard lk(mu_);
    runs_.push_back(std::chrono::steady_clock::now());
    seen_data_ = op.Data;
    // The current run is already in runs_, so the size is its number counted from 1: with
    // failures_ 1, run 1 fails (1 <= 1) and run 2 succeeds.
    if (static_cast<int>(runs_.size()) <= failures_)
      return zx::Error("run " + std::to_string(runs_.size()) + " failed");
    return zx::Ok();
  }
  std::vector<std::chrono::steady_clock::time_point> runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  int failures_;
  std::vector<std::chrono::steady_clock::time_point> runs_;
  boost::json::object seen_data_;
};

// A processor that blocks every run until released.
class GateProcessor : public OperationProcessor {
 public:
  bool CanProcess(const std::string&) const override { return true; }
  zx::Status ProcessOperation(const Operation&) override {
    std::unique_lock lk(mu_);
    // Counts the runs started so far and never goes down, so WaitRunning(n) also returns when some
    // of the n have ended.
    ++running_;
    cv_.notify_all();
    // The wait gives up mu_, which lets further runs enter while this one is held. open_ stays
    // true once set, so runs that start after Open pass straight through.
    cv_.wait(lk, [this] { return open_; });
    return zx::Ok();
  }
  void WaitRunning(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool open_ = false;
};

// Only the retry pause is shortened; the tests rely on the defaults of 3 workers and 3 runs.
QueueConfig FastConfig() {
  QueueConfig c;
  c.RetryDelay = 20ms;
  return c;
}

TEST(Queue, NoProcessorFailsTheOperation) {
  Queue q(FastConfig());
  Operation added = q.AddOperation("unknown", "dev", "system", {}, {});
  EXPECT_EQ(added.Status, StatusPending);
  EXPECT_EQ(added.ID.size(), 36u);
  ASSERT_TRUE(q.WaitUntilDone(added.ID, 5s));
  auto op = q.GetOperation(added.ID);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Status, StatusFailed);
  EXPECT_EQ(op->Message, "No processor registered for operation type: unknown");
  EXPECT_EQ(op->Progress, 0);
  EXPECT_TRUE(op->EndTime.has_value());
}

TEST(Queue, RetriesWithGrowingPauseThenFails) {
  Queue q(FastConfig());
  auto p = std::make_shared<FlakyProcessor>(100);
  q.RegisterProcessor("t", p);
  Operation added = q.AddOperation("t", "dev", "", {}, {});
  ASSERT_TRUE(q.WaitUntilDone(added.ID, 10s));
  auto op = *q.GetOperation(added.ID);
  EXPECT_EQ(op.Status, StatusFailed);
  EXPECT_EQ(op.Message, "Max retries exceeded");
  // Counts failed runs, not repeats: three runs with two pauses between them give 3.
  EXPECT_EQ(op.RetryCount, 3);
  EXPECT_EQ(op.Error, "run 3 failed");
  auto runs = p->runs();
  ASSERT_EQ(runs.size(), 3u);
  // Run n is followed by a pause of n x 20 ms: 20 ms, then 40 ms. Only lower bounds are checked,
  // as a busy machine can stretch a pause.
  EXPECT_GE(runs[1] - runs[0], 20ms);
  EXPECT_GE(runs[2] - runs[1], 40ms);
}

TEST(Queue, FailOnceThenSucceedKeepsTheFirstError) {
  Queue q(FastConfig());
  q.RegisterProcessor("t", std::make_shared<FlakyProcessor>(1));
  Operation added = q.AddOperation("t", "dev", "", {}, {});
  ASSERT_TRUE(q.WaitUntilDone(added.ID, 10s));
  auto op = *q.GetOperation(added.ID);
  EXPECT_EQ(op.Status, StatusCompleted);
  EXPECT_EQ(op.Progress, 100);
  EXPECT_EQ(op.Message, "Operation completed successfully");
  EXPECT_EQ(op.RetryCount, 1);
  // The error of an earlier run outlives the success, so Status, not an empty Error, tells whether
  // an operation failed.
  EXPECT_EQ(op.Error, "run 1 failed");
}

// Operations of one target never run side by side: the second waits "pending" without a
// worker while another target's operation runs beside the first.
TEST(Queue, OneTargetRunsOneOperationAtATime) {
  Queue q(FastConfig());
  auto gate = std::make_shared<GateProcessor>();
  q.RegisterProcessor("t", gate);
  const std::string first = q.AddOperation("t", "dev", "", {}, {}).ID;
  const std::string second = q.AddOperation("t", "dev", "", {}, {}).ID;
  const std::string other = q.AddOperation("t", "prod", "", {}, {}).ID;
  // With "dev" taken by the first, the two runs awaited here are the first and the one for "prod".
  gate->WaitRunning(2);
  EXPECT_EQ(q.GetOperation(first)->Status, StatusRunning);
  EXPECT_EQ(q.GetOperation(other)->Status, StatusRunning);
  // One of the 3 workers is idle at this point, so it is the shared target that holds the second
  // back, not a shortage of workers.
  EXPECT_EQ(q.GetOperation(second)->Status, StatusPending);
  gate->Open();
  for (const auto& id : {first, second, other}) ASSERT_TRUE(q.WaitUntilDone(id, 10s));
  EXPECT_EQ(q.GetOperation(second)->Status, StatusCompleted);
}

TEST(Queue, SingleRunOperationFailsWithoutRetry) {
  Queue q(FastConfig());
  // A second run would succeed, so an unwanted retry would show up as "completed".
  auto flaky = std::make_shared<FlakyProcessor>(1);
  q.RegisterProcessor("t", flaky);
  Operation added = q.AddOperation("t", "dev", "", {}, {}, 1);
  EXPECT_EQ(added.MaxRetries, 1);
  ASSERT_TRUE(q.WaitUntilDone(added.ID, 10s));
  Operation op = *q.GetOperation(added.ID);
  EXPECT_EQ(op.Status, StatusFailed);
  EXPECT_EQ(op.Error, "run 1 failed");
  EXPECT_EQ(flaky->runs().size(), 1u);
}

TEST(Queue, FullQueueFailsAtOnceAndPendingCanBeCancelled) {
  Queue q(FastConfig());
  auto gate = std::make_shared<GateProcessor>();
  q.RegisterProcessor("t", gate);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(q.AddOperation("t", "", "", {}, {}).ID);
  // All three must have left the work list first; otherwise they would use up part of its 2 x 3 =
  // 6 places and one of the next six could be refused.
  gate->WaitRunning(3);
  for (int i = 0; i < 6; ++i) {
    Operation waiting = q.AddOperation("t", "", "", {}, {});
    EXPECT_EQ(waiting.Status, StatusPending);
    ids.push_back(waiting.ID);
  }
  Operation full = q.AddOperation("t", "", "", {}, {});
  EXPECT_EQ(full.Status, StatusFailed);
  EXPECT_EQ(full.Error, "Queue is full, operation could not be queued");
  EXPECT_TRUE(full.EndTime.has_value());

  EXPECT_FALSE(q.CancelOperation(ids[0]));  // running
  EXPECT_TRUE(q.CancelOperation(ids[3]));   // pending
  EXPECT_FALSE(q.CancelOperation("unknown"));
  gate->Open();
  for (const auto& id : ids) ASSERT_TRUE(q.WaitUntilDone(id, 10s));
  EXPECT_EQ(q.GetOperation(ids[3])->Status, StatusCancelled);
  EXPECT_EQ(q.GetOperation(ids[3])->Message, "Operation cancelled by user");
  auto stats = q.GetQueueStats();
  // Nine operations were accepted and one of them cancelled, which leaves 8; the refused one is
  // the failure and still counts in the total of 10.
  EXPECT_EQ(stats["completed"], 8);
  EXPECT_EQ(stats["cancelled"], 1);
  EXPECT_EQ(stats["failed"], 1);
  EXPECT_EQ(stats["total"], 10);
}

TEST(Queue, CopiesAreIndependentOfTheQueue) {
  Queue q(FastConfig());
  EXPECT_FALSE(q.GetOperation("missing").has_value());
  auto gate = std::make_shared<GateProcessor>();
  q.RegisterProcessor("t", gate);
  Operation added = q.AddOperation("t", "dev", "system", {{"a", 1}}, {"x"});
  added.Data["a"] = 2;
  added.Tags.push_back("y");
  auto copy = *q.GetOperation(added.ID);
  EXPECT_EQ(copy.Data.at("a"), 1);
  EXPECT_EQ(copy.Tags, std::vector<std::string>{"x"});
  q.UpdateOperationData(added.ID, {{"b", "v"}});
  EXPECT_EQ(q.GetOperation(added.ID)->Data.at("b"), "v");
  EXPECT_EQ(q.ListOperations({{"tag", "x"}, {"createdBy", "system"}}).size(), 1u);
  EXPECT_TRUE(q.ListOperations({{"tag", "y"}}).empty());
  EXPECT_EQ(q.GetOperationsByTarget("dev").size(), 1u);
  gate->Open();
  ASSERT_TRUE(q.WaitUntilDone(added.ID, 5s));
}

TEST(Queue, CleanUpForgetsFinishedOperationsAnHourAfterStart) {
  // The time is shared with the lambda, which keeps it alive for as long as the queue holds the
  // function; it is atomic since the queue's threads may read it while the test moves it on.
  auto now = std::make_shared<std::atomic<std::chrono::system_clock::rep>>(
      std::chrono::system_clock::now().time_since_epoch().count());
  QueueConfig c = FastConfig();
  c.clock = [now] {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now->load()));
  };
  Queue q(c);
  auto gate = std::make_shared<GateProcessor>();
  q.RegisterProcessor("t", gate);
  const std::string failed = q.AddOperation("none", "", "", {}, {}).ID;
  const std::string running = q.AddOperation("t", "", "", {}, {}).ID;
  ASSERT_TRUE(q.WaitUntilDone(failed, 5s));
  gate->WaitRunning(1);

  *now += std::chrono::duration_cast<std::chrono::system_clock::duration>(59min).count();
  // 59 minutes is within the MaxAge of one hour; the further 2 minutes below make 61, which is
  // past it.
  q.CleanUp();
  EXPECT_TRUE(q.GetOperation(failed).has_value());
  *now += std::chrono::duration_cast<std::chrono::system_clock::duration>(2min).count();
  q.CleanUp();
  EXPECT_FALSE(q.GetOperation(failed).has_value());
  EXPECT_TRUE(q.GetOperation(running).has_value());  // still running: kept
  gate->Open();
  ASSERT_TRUE(q.WaitUntilDone(running, 5s));
}

TEST(Queue, AddAfterStopFailsAtOnce) {
  Queue q(FastConfig());
  q.Stop();
  Operation op = q.AddOperation("t", "", "", {}, {});
  EXPECT_EQ(op.Status, StatusFailed);
  EXPECT_EQ(op.Error, "Queue is stopped, operation could not be queued");
}

TEST(Queue, JsonLeavesOutEmptyMembers) {
  Operation op;
  op.ID = "id";
  op.Type = "t";
  op.Status = StatusPending;
  op.MaxRetries = 3;
  auto o = op.ToJson().as_object();
  for (const char* absent : {"endTime", "error", "message", "data", "createdBy", "tags"})
    EXPECT_FALSE(o.contains(absent)) << absent;
  // These stay even when empty or zero, as target, progress and retryCount are here.
  for (const char* present :
       {"id", "type", "status", "target", "startTime", "progress", "retryCount", "maxRetries"})
    EXPECT_TRUE(o.contains(present)) << present;
}

}  // namespace
}  // namespace zephranox::utils
