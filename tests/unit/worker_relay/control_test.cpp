// The shared pieces of a relay run: the first failure wins, cancellation
// pipes close once, wait statuses become events.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include "worker_relay/control.hpp"
#include "protocol/messages.hpp"
#include "worker_relay/relay.hpp"
#include "worker_relay/worker_stop.hpp"

namespace tarvick::worker_relay {
namespace {

// The copy reports into the same state as the original, so "second" is neither sent nor stored.
// The short timed receive shows that no other request follows the first.
TEST(FailureReporter, OnlyTheFirstFailureReachesTheSupervisor) {
  auto [sender, receiver] = ControlChannel::create();
  FailureReporter failures = FailureReporter::create(sender);
  FailureReporter copy = failures;
  failures.report("first");
  copy.report("second");
  auto request = receiver.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<control::Failure>(*request).message, "first");
  std::optional<RelayControl> none;
  EXPECT_EQ(receiver.receive_until(Clock::now() + std::chrono::milliseconds(20), none),
            ControlChannel::Outcome::TimedOut);
  EXPECT_EQ(failures.take_first_failure(), "first");
}

// With the receiver closed the report cannot be delivered, yet its text stays available to whoever
// takes the first failure.
TEST(FailureReporter, StoredEvenWhenTheSupervisorIsGone) {
  auto [sender, receiver] = ControlChannel::create();
  FailureReporter failures = FailureReporter::create(sender);
  receiver.close();
  failures.report("late");
  EXPECT_EQ(failures.take_first_failure(), "late");
}

TEST(CancelPipe, CancellingTwiceIsHarmless) {
  auto pipe = create_cancel_pipe("worker stdin");
  ASSERT_TRUE(pipe);
  pipe->cancel();
  pipe->cancel();
  // Cancelling is seen as an event on the read end. The zero timeout means that it must already be
  // there when cancel() returns.
  pollfd entry{pipe->read_end.get(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 0), 1);
  EXPECT_NE(entry.revents, 0);
}

TEST(CancelPipe, NoDescriptorLeftNamesThePipe) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit none = saved;
  // A soft limit of 0 makes each new descriptor fail with EMFILE, while those already open keep
  // working.
  none.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &none);
  auto pipe = create_cancel_pipe("relay stdin");
  // Restored before the assertions: a failing ASSERT returns at once and would leave later tests
  // unable to open anything.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(),
            "failed to create relay stdin cancellation pipe: Too many open files (os error 24)");
}

// The arguments are raw wait statuses in the Linux layout. An exit code sits in the second byte,
// so 3 << 8 is exit code 3, and a terminating signal sits in the low seven bits, so 9 is signal 9.
// A low byte of 0x7f means stopped, here by signal 19, which is neither an exit nor a death and so
// becomes a fatal event.
TEST(WaitStatus, BecomesTheExitEvent) {
  EXPECT_EQ(protocol::write_message(exit_event(3 << 8)), R"({"kind":"worker_exited","code":3})");
  EXPECT_EQ(protocol::write_message(exit_event(9)), R"({"kind":"worker_signaled","signal":9})");
  EXPECT_EQ(protocol::write_message(exit_event(0x7f | (19 << 8))),
            R"({"kind":"fatal","message":"worker exited without an exit code or signal"})");
}

// An absent error changes nothing, whether or not a text is already there; only the second real
// error brings in the separator.
TEST(AppendError, FirstAsItIsLaterAdditionally) {
  std::optional<std::string> accumulated;
  append_error(accumulated, std::nullopt);
  EXPECT_FALSE(accumulated);
  append_error(accumulated, std::string("a"));
  append_error(accumulated, std::nullopt);
  append_error(accumulated, std::string("b"));
  EXPECT_EQ(accumulated, "a; additionally b");
}

}  // namespace
}  // namespace tarvick::worker_relay

namespace tarvick::worker_relay {
namespace {

// The default argument holds no command, so the run ends with an error result rather than an exit
// event.
TEST(RunRelay, EmptyCommandFailsBeforeAnyEvent) {
  auto outcome = run_relay({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "worker relay command must include an executable");
}

}  // namespace
}  // namespace tarvick::worker_relay
