// The timer thread: callbacks at their instants, in order, cancellable.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/timer_queue.hpp"

namespace tarvick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// What ran, in order, and when the last one ran.
struct Log {
  // Guards both vectors, which the timer thread fills while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ran;
  std::vector<Clock::time_point> at;
  // The callback keeps a bare pointer to this Log, so the Log must be alive whenever the callback
  // runs.
  std::function<void()> record(int id) {
    return [this, id] {
      {
        std::lock_guard lock(mutex);
        ran.push_back(id);
        at.push_back(Clock::now());
      }
      changed.notify_all();
    };
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so callbacks that ran earlier still count; the limit
    // turns a lost callback into a failure and not a hang.
    return changed.wait_for(lock, 5s, [&] { return ran.size() >= count; });
  }
};

TEST(TimerQueue, RunsCallbacksAtTheirInstantsInInstantOrder) {
  TimerQueue timers;
  Log log;
  auto now = Clock::now();
  timers.schedule(now + 60ms, log.record(3));
  timers.schedule(now + 20ms, log.record(1));
  timers.schedule(now + 40ms, log.record(2));
  // Shares its instant with 2 and was scheduled later, so it must run after it.
  timers.schedule(now + 40ms, log.record(22));
  ASSERT_TRUE(log.wait_for_count(4));
  EXPECT_EQ(log.ran, (std::vector<int>{1, 2, 22, 3}));
  EXPECT_GE(log.at[0], now + 20ms);
  EXPECT_GE(log.at[3], now + 60ms);
}

TEST(TimerQueue, APassedInstantRunsAtOnceAndACancelledOneNever) {
  TimerQueue timers;
  Log log;
  TimerQueue::Handle cancelled = timers.schedule(Clock::now() + 30ms, log.record(2));
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());
  TimerQueue::Handle ran = timers.schedule(Clock::now() - 1s, log.record(1));
  // Due after the cancelled callback's instant, so had that one still run, 2 would stand in the
  // log before 3.
  timers.schedule(Clock::now() + 60ms, log.record(3));
  ASSERT_TRUE(log.wait_for_count(2));
  EXPECT_EQ(log.ran, (std::vector<int>{1, 3}));
  // Cancelling reports whether this call withdrew a callback: false once it has run, and false for
  // an empty handle.
  EXPECT_FALSE(ran.cancel());
  EXPECT_FALSE(TimerQueue::Handle().cancel());
}

TEST(TimerQueue, TheLastInstantWaitsWithoutSpinningAndAFailingCallbackEndsOnlyItself) {
  Log log;
  {
    TimerQueue timers;
    timers.schedule(Clock::time_point::max(), log.record(9));
    // Due before callback 1, which can only be logged if the timer thread outlives this exception.
    timers.schedule(Clock::now(), [] { throw std::runtime_error("broken"); });
    timers.schedule(Clock::now() + 10ms, log.record(1));
    ASSERT_TRUE(log.wait_for_count(1));
    // The one left is the callback at time_point::max().
    EXPECT_EQ(timers.pending(), 1u);
  }
  // The queue went with the callback that never came due.
  EXPECT_EQ(log.ran, (std::vector<int>{1}));
}

}  // namespace
}  // namespace tarvick
