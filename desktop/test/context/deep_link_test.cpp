// The single-instance guard: a second claim hands its links to the first and ends.
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "zx/desktop/deep_link.h"

namespace zx::desktop {
namespace {

TEST(CtxSingleInstance, SecondLaunchHandsOverItsLinks) {
  const std::string name = "zx-test-instance-" + std::to_string(::getpid());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto first = SingleInstance::Claim(name, {}, [&](std::vector<std::string> links) {
    std::lock_guard lock(mu);
    got = std::move(links);
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().what();
  ASSERT_NE(first->get(), nullptr);

  auto second = SingleInstance::Claim(name, {"zephranox://open?x=1", "/etc/passwd"}, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->get(), nullptr);  // this launch should end

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"zephranox://open?x=1"});  // only our scheme is taken
  EXPECT_EQ(CurrentDeepLinks(), got);
}

// A start from the menu or a launcher carries no link: it still reaches the running instance,
// which brings its window forward, and the links it had stay the current ones.
TEST(CtxSingleInstance, AHandOverWithoutLinksIsDelivered) {
  const std::string name = "zx-test-nolinks-" + std::to_string(::getpid());
  SetCurrentDeepLinks({"zephranox://earlier"});
  std::mutex mu;
  std::condition_variable cv;
  int handovers = 0;
  std::vector<std::string> got{"unset"};
  auto first = SingleInstance::Claim(name, {}, [&](std::vector<std::string> links) {
    std::lock_guard lock(mu);
    ++handovers;
    got = std::move(links);
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok() && *first);
  auto second = SingleInstance::Claim(name, {}, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->get(), nullptr);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return handovers == 1; }));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(CurrentDeepLinks(), std::vector<std::string>{"zephranox://earlier"});
}

TEST(CtxSingleInstance, ReleasedOnDestruction) {
  const std::string name = "zx-test-release-" + std::to_string(::getpid());
  {
    auto a = SingleInstance::Claim(name, {}, nullptr);
    ASSERT_TRUE(a.ok() && *a);
  }
  auto b = SingleInstance::Claim(name, {}, nullptr);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->get(), nullptr);
}

TEST(CtxDeepLinks, FromArguments) {
  char a0[] = "zephranox", a1[] = "--auto-launch", a2[] = "zephranox://cluster/x",
       a3[] = "zephranox:";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_EQ(DeepLinksIn(4, argv), std::vector<std::string>{"zephranox://cluster/x"});
}

}  // namespace
}  // namespace zx::desktop
