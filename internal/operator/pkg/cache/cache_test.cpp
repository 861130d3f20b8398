/*
 * Checks the expiry rules of the in-memory cache against a clock that the tests move by hand. The
 * fixture hands the cache a time source that reads a shared counter, and each test stores entries,
 * advances the counter and reads back. Reads hide expired entries at once, while the stored count
 * falls only when a clean-up pass runs, so the tests call that pass themselves.
 */
#include "pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zephranox::cache {
namespace {

using namespace std::chrono_literals;

class CacheTest : public ::testing::Test {
 protected:
  // Atomic because the clock can also be called from the cache's cleaner thread.
  std::shared_ptr<std::atomic<std::chrono::system_clock::rep>> now_ =
      std::make_shared<std::atomic<std::chrono::system_clock::rep>>(1'000'000'000'000);
  // The cleaner waits in real time, not on the fake clock, so an hour's interval keeps it from
  // removing entries during a test.
  std::shared_ptr<cacheImpl<int>> cache_ =
      New<int>({.clean_up_interval = std::chrono::hours(1), .clock = [now = now_] {
                  return std::chrono::system_clock::time_point(
                      std::chrono::system_clock::duration(now->load()));
                }});
  void Advance(std::chrono::nanoseconds d) {
    *now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  }
};

TEST_F(CacheTest, EntriesExpireOnReadBeforeTheCleanUpRemovesThem) {
  ASSERT_TRUE(cache_->Set("forever", 1).ok());
  ASSERT_TRUE(cache_->SetWithTTL("short", 2, 10s).ok());
  ASSERT_TRUE(cache_->SetWithTTL("dead", 3, -1s).ok());
  EXPECT_EQ(*cache_->Get("short"), 2);
  EXPECT_FALSE(cache_->Get("dead").ok());

  Advance(10s);  // expiry is strict: at exactly expiresAt the entry is dead
  auto gone = cache_->Get("short");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().what(), "key not found");
  EXPECT_EQ(cache_->GetAll().size(), 1u);
  EXPECT_EQ(cache_->StoredCount(), 3u);

  // CleanUp removes only expiries strictly before now, so "short" would survive a pass at exactly
  // its expiry; one nanosecond more makes it removable.
  Advance(1ns);
  cache_->CleanUp();
  EXPECT_EQ(cache_->StoredCount(), 1u);
  Advance(std::chrono::hours(24 * 365));
  cache_->CleanUp();
  EXPECT_EQ(*cache_->Get("forever"), 1);
}

TEST_F(CacheTest, SetReplacesAnExpiringEntryWithOneThatNeverExpires) {
  ASSERT_TRUE(cache_->SetWithTTL("k", 1, 1s).ok());
  ASSERT_TRUE(cache_->Set("k", 2).ok());
  Advance(1h);
  EXPECT_EQ(*cache_->Get("k"), 2);
}

TEST_F(CacheTest, UpdateTTL) {
  EXPECT_EQ(cache_->UpdateTTL("absent", 1s).error().what(), "key not found");

  ASSERT_TRUE(cache_->SetWithTTL("live", 1, 10s).ok());
  // Renewed at 9s, the expiry moves from 10s to 19s, so the entry is still live at 18s.
  Advance(9s);
  ASSERT_TRUE(cache_->UpdateTTL("live", 10s).ok());
  Advance(9s);
  EXPECT_TRUE(cache_->Get("live").ok());

  ASSERT_TRUE(cache_->SetWithTTL("expired", 1, 1s).ok());
  Advance(2s);
  EXPECT_TRUE(cache_->UpdateTTL("expired", 1h).ok());  // succeeds, stays expired
  EXPECT_FALSE(cache_->Get("expired").ok());

  // Zero means "never expires" to SetWithTTL, but UpdateTTL adds it to now like any other ttl.
  ASSERT_TRUE(cache_->Set("zero", 1).ok());
  EXPECT_TRUE(cache_->UpdateTTL("zero", 0s).ok());  // a ttl of 0 expires it from now on
  Advance(1ns);
  EXPECT_FALSE(cache_->Get("zero").ok());
}

TEST_F(CacheTest, GetAllFiltersByKeyAndDeleteOfAbsentKeySucceeds) {
  ASSERT_TRUE(cache_->Set("a1", 1).ok());
  ASSERT_TRUE(cache_->Set("b1", 2).ok());
  auto only_a = cache_->GetAll([](const std::string& k) { return k[0] == 'a'; });
  ASSERT_EQ(only_a.size(), 1u);
  EXPECT_EQ(only_a.at("a1"), 1);
  EXPECT_TRUE(cache_->GetAll([](const std::string&) { return false; }).empty());
  EXPECT_TRUE(cache_->Delete("nothing").ok());
  EXPECT_TRUE(cache_->Delete("a1").ok());
  EXPECT_FALSE(cache_->Get("a1").ok());
}

}  // namespace
}  // namespace zephranox::cache
