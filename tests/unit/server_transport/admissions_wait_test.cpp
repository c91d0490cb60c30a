// The blocking wait of a queued call: it lets the service loop read on
// before it waits, and wakes when the call may run, when admissions close,
// and when the call is cancelled.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "admission_script.hpp"

namespace tarvick::server_transport {
namespace {

using namespace std::chrono_literals;

/// A queued call B behind A's write, waiting on a thread of its own.
struct QueuedWait {
  AdmissionScript script;
  mcp::RequestContext context;
  // Declared last so that it is destroyed first: a future from std::async blocks in its destructor
  // until the thread ends, and that thread still uses `script` and `context`.
  std::future<Dispatch> waited;

  QueuedWait() {
    EXPECT_TRUE(script.admit("A", 1));
    EXPECT_EQ(script.dispatch("A"), Dispatch::Dispatched);
    script.register_reply("A");
    script.complete("A");
    // A's write is begun but not settled, which is what keeps B queued until a test acts.
    EXPECT_EQ(script.begin_write("A"), AnswerWrite::Kind::Tracked);
    EXPECT_TRUE(script.admit("B", 2));
    EXPECT_TRUE(script.queued("B"));
    // With std::launch::async the wait starts now on another thread; a deferred task would not run
    // until get(), and wait_for would never report a timeout.
    waited = std::async(std::launch::async, [this] {
      DispatchOutcome outcome = script.admissions->wait_for_dispatch(*script.calls.at("B").admission, context);
      return outcome.dispatch;
    });
    // The wait releases the loop before it waits.
    context.wait_released();
  }

  bool still_waiting() { return waited.wait_for(50ms) == std::future_status::timeout; }
  // Call once per fixture, since get() empties the future.
  Dispatch result() {
    EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
    return waited.get();
  }
};

TEST(AdmissionWait, WakesWhenTheReplyBeforeItSettles) {
  QueuedWait wait;
  EXPECT_TRUE(wait.still_waiting());
  wait.script.settle("A", true);
  EXPECT_EQ(wait.result(), Dispatch::Dispatched);
}

TEST(AdmissionWait, WakesWhenAdmissionsClose) {
  QueuedWait wait;
  wait.script.close();
  EXPECT_EQ(wait.result(), Dispatch::Closed);
}

TEST(AdmissionWait, WakesWhenTheClientCancels) {
  QueuedWait by_transport;
  // 2 is the id B was admitted under.
  by_transport.script.cancel(2);
  EXPECT_EQ(by_transport.result(), Dispatch::Withdrawn);

  QueuedWait by_signal;
  EXPECT_TRUE(by_signal.still_waiting());
  by_signal.context.cancellation().raise();
  EXPECT_EQ(by_signal.result(), Dispatch::Withdrawn);
}

TEST(AdmissionWait, ACancellationRaisedFirstWinsOverADispatchPossibleNow) {
  AdmissionScript script;
  // A has nothing ahead of it, so only the raised cancellation can keep it from being dispatched.
  ASSERT_TRUE(script.admit("A", 1));
  mcp::RequestContext context;
  context.cancellation().raise();
  EXPECT_EQ(script.admissions->wait_for_dispatch(*script.calls.at("A").admission, context).dispatch,
            Dispatch::Withdrawn);
}

TEST(AdmissionWait, ManyWaitersRunOneAfterAnotherInArrivalOrder) {
  AdmissionScript script;
  ASSERT_TRUE(script.admit("A", 1));
  ASSERT_EQ(script.dispatch("A"), Dispatch::Dispatched);
  script.complete("A");
  ASSERT_EQ(script.begin_write("A"), AnswerWrite::Kind::Tracked);
  static constexpr int kWaiters = 16;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<mcp::RequestContext>> contexts;
  for (int i = 0; i < kWaiters; ++i) {
    std::string name = "W" + std::to_string(i);
    ASSERT_TRUE(script.admit(name, 10 + i));
    contexts.push_back(std::make_unique<mcp::RequestContext>());
    mcp::RequestContext* context = contexts.back().get();
    // Copied on this thread, so the waiter does not look into `script.calls` while the loop goes
    // on admitting.
    ResponseAdmissionCall call = *script.calls.at(name).admission;
    threads.emplace_back([&, i, call, context] {
      DispatchOutcome outcome = script.admissions->wait_for_dispatch(call, *context);
      ASSERT_EQ(outcome.dispatch, Dispatch::Dispatched);
      {
        std::lock_guard lock(mutex);
        // Recorded before this call's answer is settled, while later waiters are still held back,
        // so `order` shows the order of dispatch and not of thread scheduling.
        order.push_back(i);
      }
      // Each answer is written at once.
      ResponseWriteTicket ticket = outcome.guard->complete();
      AnswerWrite write = script.admissions->begin_write(ticket);
      // Settling lets the next waiter go: W0's answer frees W1, and so on to W15.
      write.pending->settle_written();
    });
    // The waiter has reached its wait before the next call is admitted, so all 16 are waiting when
    // A settles.
    context->wait_released();
  }
  script.settle("A", true);
  // After the joins no thread writes `order`, so it is read without the mutex.
  for (std::thread& thread : threads) thread.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace tarvick::server_transport
