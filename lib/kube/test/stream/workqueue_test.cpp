#include "zx/kube/workqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zx::kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Queue = RateLimitingQueue<std::string>;

// Waits (without sleeping) until `n` threads are parked in the fake clock.
void AwaitWaiters(const FakeClock& clock, int n) {
  while (clock.waiters() < n) std::this_thread::yield();
}

TEST(KubeWorkQueueTest, DirtyAndProcessingSets) {
  FakeClock clock;
  Queue q(clock);
  q.Add("a");
  q.Add("b");
  q.Add("a");  // still waiting: not queued twice
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Get(), "a");
  q.Add("a");  // being processed: held back until Done
  q.Add("a");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "b");
  q.Done("b");  // not re-added meanwhile: gone
  EXPECT_EQ(q.Len(), 0u);
  q.Done("a");  // re-added once while processed
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(KubeWorkQueueTest, PerItemBackoffAndTokenBucket) {
  FakeClock clock;
  RateLimiter<std::string> limiter(clock);
  // Per item: 5 ms doubling.
  const milliseconds expected[] = {milliseconds(5), milliseconds(10), milliseconds(20),
                                   milliseconds(40), milliseconds(80)};
  for (auto want : expected) EXPECT_EQ(limiter.When("x"), want);
  EXPECT_EQ(limiter.NumRequeues("x"), 5);
  limiter.Forget("x");
  EXPECT_EQ(limiter.NumRequeues("x"), 0);
  EXPECT_EQ(limiter.When("x"), milliseconds(5));
  // The bucket held 100 tokens and 6 are spent; 94 more pass without its delay.
  for (int i = 0; i < 94; ++i)
    EXPECT_EQ(limiter.When("item-" + std::to_string(i)), milliseconds(5));
  // Then one token every 100 ms, the larger delay winning.
  EXPECT_EQ(limiter.When("late-1"), milliseconds(100));
  EXPECT_EQ(limiter.When("late-2"), milliseconds(200));
  clock.Step(seconds(1));  // 10 tokens back, 2 owed
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(limiter.When("again-" + std::to_string(i)), milliseconds(5));
  EXPECT_EQ(limiter.When("again-8"), milliseconds(100));
  // The per-item delay is capped at 1000 s.
  RateLimiter<std::string> fresh(clock);
  Clock::Duration last{};
  for (int i = 0; i < 40; ++i) last = fresh.When("y");
  EXPECT_EQ(last, seconds(1000));
}

TEST(KubeWorkQueueTest, AddAfterWaitsOnTheClockAndKeepsTheEarlierTime) {
  FakeClock clock;
  Queue q(clock);
  q.AddAfter("a", milliseconds(10));
  q.AddAfter("a", milliseconds(5));
  q.AddAfter("a", milliseconds(50));
  q.AddAfter("now", milliseconds(0));
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "now");
  clock.Step(milliseconds(4));
  EXPECT_EQ(q.Len(), 0u);
  clock.Step(milliseconds(1));
  EXPECT_EQ(q.Len(), 1u);
  clock.Step(milliseconds(100));
  EXPECT_EQ(q.Len(), 1u);  // the later times of "a" did not queue it again

  // A worker blocked in Get wakes when the clock reaches a delayed item.
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  q.AddRateLimited("b");  // 5 ms
  std::optional<std::string> got;
  std::thread worker([&] { got = q.Get(); });
  AwaitWaiters(clock, 1);
  clock.Step(milliseconds(5));
  worker.join();
  EXPECT_EQ(got, "b");
  EXPECT_EQ(q.NumRequeues("b"), 1);
  q.Forget("b");
  EXPECT_EQ(q.NumRequeues("b"), 0);
}

TEST(KubeWorkQueueTest, ShutDownWakesWorkersAndDropsNewItems) {
  FakeClock clock;
  Queue q(clock);
  q.Add("queued");
  q.AddAfter("delayed", seconds(1));
  std::optional<std::string> first, second;
  q.ShutDown();
  q.Add("late");
  first = q.Get();  // what was queued before still comes out
  EXPECT_EQ(first, "queued");
  std::thread worker([&] { second = q.Get(); });
  worker.join();
  EXPECT_FALSE(second.has_value());
  clock.Step(seconds(2));
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_TRUE(q.ShuttingDown());

  // A worker already blocked on an empty queue wakes at shutdown.
  Queue idle(clock);
  std::optional<std::string> none = "unset";
  std::thread blocked([&] { none = idle.Get(); });
  idle.ShutDown();
  blocked.join();
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace zx::kube
