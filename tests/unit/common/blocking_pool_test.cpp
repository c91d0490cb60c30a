// The pool for blocking work: jobs run side by side, an abnormal end is
// reported, and the pool's end runs what was submitted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/blocking_pool.hpp"

namespace tarvick {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, BlockedJobsDoNotHoldBackOthers) {
  BlockingPool pool;
  ASSERT_TRUE(pool.start().has_value());
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // Three jobs that wait until a fourth one lets them go: with fewer threads
  // than jobs they would wait forever.
  std::vector<BlockingJob<int>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(pool.spawn([&, i] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
      return i;
    }));
  }
  auto releaser = pool.spawn([&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
  });
  ASSERT_TRUE(releaser.wait_until(std::chrono::steady_clock::now() + 30s).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(waiting[i].wait(), i);
  EXPECT_EQ(pool.thread_count(), 4u);
}

TEST(BlockingPool, ThreadsAreReused) {
  BlockingPool pool;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(pool.spawn([i] { return i * 2; }).wait(), i * 2);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, AbnormalEndIsReported) {
  BlockingPool pool;
  auto job = pool.spawn([]() -> int { throw std::runtime_error("broken invariant"); });
  auto outcome = job.wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "job panicked: broken invariant");
  // The thread survives for the next job.
  EXPECT_EQ(pool.spawn([] { return 5; }).wait(), 5);
}

TEST(BlockingPool, LimitQueuesJobsInOrder) {
  std::atomic<int> ran = 0;
  std::vector<int> order;
  std::mutex mutex;
  {
    BlockingPool pool(1);
    for (int i = 0; i < 20; ++i) {
      pool.spawn([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
        ++ran;
      });
    }
    EXPECT_EQ(pool.thread_count(), 1u);
  }  // the end of the pool runs every submitted job
  EXPECT_EQ(ran, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(BlockingPool, WaitUntilGivesUpAtTheDeadline) {
  BlockingPool pool;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  auto job = pool.spawn([&] {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });
  EXPECT_FALSE(job.wait_until(std::chrono::steady_clock::now() + 20ms).has_value());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(job.wait().has_value());
}

}  // namespace
}  // namespace tarvick
