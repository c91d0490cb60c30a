// The MCP input watch around slow start-up steps.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "client_fixture.hpp"
#include "worker_client/client/startup.hpp"

namespace tarvick::worker_client::testing {
namespace {

using client::startup::run_with_input_watch;

/// An operation that waits until it is cancelled (or released by the test).
class WaitingOperation final : public client::OperationControl {
 public:
  // With a message given, cancel() still marks the operation as cancelled but then reports that
  // message as its failure.
  explicit WaitingOperation(std::optional<std::string> cancel_failure = std::nullopt)
      : cancel_failure_(std::move(cancel_failure)) {}
  Result<void> cancel() override {
    {
      // The inner block releases the mutex before the notification, so a woken waiter does not
      // have to wait for it again.
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    // Checked only after the flag is set and the waiters are woken, so a step waiting in
    // wait_cancelled ends even when the cancel reports a failure.
    if (cancel_failure_) return fail(*cancel_failure_);
    return {};
  }
  Result<bool> interrupt() override { return false; }
  StopReason stop_reason() const override { return StopReason::NotStopped; }
  bool was_stopped() const override { return false; }
  bool wait_cancelled(milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers a cancel that came before the wait and wakeups without a cause. The
    // result is false when the limit passes without a cancel.
    return changed_.wait_for(lock, limit, [&] { return cancelled_; });
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::optional<std::string> cancel_failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
};

// Stands in for the server's input; resetting write_end is how a test closes it from the client's
// side.
struct InputPipe {
  InputPipe() {
    auto made = make_pipe();
    read_end = std::move(made->read_end);
    write_end = std::move(made->write_end);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

TEST(InputWatch, ClosingTheInputCancelsTheRegisteredOperationAndFailsTheStartUp) {
  InputPipe input;
  auto operation = std::make_shared<WaitingOperation>();
  std::thread closer([&] {
    // The delay lets the step register its operation first, so the close finds something to
    // cancel.
    std::this_thread::sleep_for(milliseconds(100));
    input.write_end.reset();
  });
  auto start = Steady::now();
  Result<int> outcome =
      run_with_input_watch<int>(input.read_end.get(), [&](const client::ControlSink& sink) -> Result<int> {
        EXPECT_TRUE(sink(operation).has_value());
        // The step ends only once its operation was cancelled, and then even
        // reports success: the closed input still wins.
        EXPECT_TRUE(operation->wait_cancelled(milliseconds(5000)));
        return 7;
      });
  closer.join();
  EXPECT_EQ(error_of(outcome), "server startup cancelled because MCP input closed");
  // The step would wait up to 5 s, so ending within a second shows that the close, about 100 ms
  // in, cut it short.
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(InputWatch, RequestsLeftUnreadWhenTheInputClosedKeepTheStartUpGoing) {
  // A client that wrote its requests and closed its end at once still waits
  // for their answers, which need the start-up.
  InputPipe input;
  const std::string requests = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(input.write_end.get(), requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  // The pipe is now closed by its writer but still holds the request, which sets this case apart
  // from the empty closed pipe of the other tests.
  input.write_end.reset();
  auto operation = std::make_shared<WaitingOperation>();
  Result<int> outcome =
      run_with_input_watch<int>(input.read_end.get(), [&](const client::ControlSink& sink) -> Result<int> {
        EXPECT_TRUE(sink(operation).has_value());
        // The watcher finds the closed input on its first look; it must leave
        // the operation alone.
        EXPECT_FALSE(operation->wait_cancelled(milliseconds(300)));
        return 7;
      });
  // The step's own value comes through, so the closed input did not replace the result either.
  EXPECT_EQ(outcome, Result<int>(7));
}

// The write end stays open throughout, so neither run has a reason to cancel. The second run uses
// the same descriptor again, and its failure must come back with no text added.
TEST(InputWatch, AStepEndingFirstKeepsItsResult) {
  InputPipe input;
  Result<int> outcome =
      run_with_input_watch<int>(input.read_end.get(), [](const client::ControlSink& sink) -> Result<int> {
        EXPECT_TRUE(sink(std::make_shared<WaitingOperation>()).has_value());
        return 7;
      });
  EXPECT_EQ(outcome, Result<int>(7));
  Result<int> failed = run_with_input_watch<int>(
      input.read_end.get(), [](const client::ControlSink&) -> Result<int> { return fail("no R found"); });
  EXPECT_EQ(error_of(failed), "no R found");
}

TEST(InputWatch, AControlRegisteredAfterTheInputClosedIsRefusedAndNotCancelled) {
  InputPipe input;
  input.write_end.reset();
  auto late = std::make_shared<WaitingOperation>();
  std::optional<std::string> registration;
  Result<int> outcome =
      run_with_input_watch<int>(input.read_end.get(), [&](const client::ControlSink& sink) -> Result<int> {
        // Give the watcher time to see the closed input first.
        std::this_thread::sleep_for(milliseconds(200));
        // The refusal reaches the step as the sink's result, with the same text that the start-up
        // as a whole then fails with.
        Result<void> registered = sink(late);
        registration = error_of(registered);
        return 1;
      });
  EXPECT_EQ(error_of(outcome), "server startup cancelled because MCP input closed");
  EXPECT_EQ(registration, "server startup cancelled because MCP input closed");
  // A refused control was never taken over, so cancelling it is left to the step that owns it.
  EXPECT_FALSE(late->cancelled());
}

// When the cancel itself fails, its message with a prefix replaces the usual one about the closed
// input, and the step's result of 1 is dropped as well.
TEST(InputWatch, ACancelThatFailsIsTheStartUpFailure) {
  InputPipe input;
  auto operation = std::make_shared<WaitingOperation>("the resolver would not stop");
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    input.write_end.reset();
  });
  Result<int> outcome =
      run_with_input_watch<int>(input.read_end.get(), [&](const client::ControlSink& sink) -> Result<int> {
        EXPECT_TRUE(sink(operation).has_value());
        EXPECT_TRUE(operation->wait_cancelled(milliseconds(5000)));
        return 1;
      });
  closer.join();
  EXPECT_EQ(error_of(outcome), "failed to cancel startup resolver: the resolver would not stop");
}

// An empty file is at its end from the start, so treating that end like a closed pipe would cancel
// every such start-up.
TEST(InputWatch, AFileIsNotWatchedAndItsControlsAreReleased) {
  ScratchDirectory scratch;
  std::filesystem::path path = scratch / "input";
  { std::ofstream(path) << ""; }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto operation = std::make_shared<WaitingOperation>();
  Result<int> outcome = run_with_input_watch<int>(file.get(), [&](const client::ControlSink& sink) -> Result<int> {
    EXPECT_TRUE(sink(operation).has_value());
    return 3;
  });
  EXPECT_EQ(outcome, Result<int>(3));
  // Only the test's own pointer is left: the copy given to the sink must not outlive the call.
  EXPECT_EQ(operation.use_count(), 1);
  EXPECT_FALSE(operation->cancelled());
}

TEST(InputWatch, AClosedDescriptorCannotBeInspected) {
  // 1 << 20 is 1048576, a descriptor number the test does not have open, so inspecting it fails
  // with EBADF and the step's value is not returned.
  Result<int> outcome = run_with_input_watch<int>(1 << 20, [](const client::ControlSink&) -> Result<int> { return 1; });
  EXPECT_EQ(error_of(outcome), "failed to inspect MCP input: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace tarvick::worker_client::testing
