#pragma once
// A deadline for a whole test whose steps call blocking code directly (a
// preparation that waits for its worker, a lock taken in the product): when
// the test has not ended by then, the test binary says which test did not
// finish and what it was doing, and exits with a failure. A call that hangs
// then fails within a bounded time instead of hanging the run; the waits a
// test can bound itself (a task, a pipe) should still be bounded there, with
// their own message, so that the other tests of the binary go on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tarvick::testing_support {

class TestDeadline {
 public:
  explicit TestDeadline(std::chrono::seconds limit) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "the test";
    watcher_ = std::thread([this, name = std::move(name), limit] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, limit, [&] { return ended_; })) return;
      std::fprintf(stderr, "%s did not finish within %lld s; it was %s\n", name.c_str(),
                   static_cast<long long>(limit.count()), step_.c_str());
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    });
  }
  TestDeadline(const TestDeadline&) = delete;
  TestDeadline& operator=(const TestDeadline&) = delete;

  ~TestDeadline() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    watcher_.join();
  }

  /// What the test does now, for the report when it does not finish.
  void step(std::string what) {
    std::lock_guard lock(mutex_);
    step_ = std::move(what);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::string step_ = "running its own steps";
  std::thread watcher_;
};

}  // namespace tarvick::testing_support
