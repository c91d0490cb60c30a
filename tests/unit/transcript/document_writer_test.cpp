// The thread that makes the Quarto document's changes: in order, on a
// thread other than the caller's, under the batch policy; the changes still
// queued when it ends are made, and one handed over afterwards runs on the
// caller's thread instead of being lost.

#include "transcript/document_writer.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvick::transcript {
namespace {

TEST(DocumentWriter, ChangesRunInOrderOnItsBatchThreadAndNoneIsLost) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<int> policies;
  bool gate_open = false;
  quarto::RunDocumentWork run;
  {
    DocumentWriter writer;
    run = writer.runner();
    // The first change holds the thread until the rest are queued.
    run([&] {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate_open; }))
          << "the test never opened the gate";
    });
    for (int i = 0; i < 50; ++i) {
      run([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        policies.push_back(::sched_getscheduler(0));
      });
    }
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    changed.notify_all();
    // Leaving the scope ends the writer once every queued change is made.
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    EXPECT_NE(threads[i], std::this_thread::get_id());
    EXPECT_EQ(threads[i], threads[0]);
    EXPECT_EQ(policies[i], SCHED_BATCH);
  }
  // The writer has ended: a change runs here and now.
  std::optional<std::thread::id> ran_on;
  run([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarvick::transcript
