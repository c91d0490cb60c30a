// Resolver children: the whole process group dies with the run, interrupts
// and cancels reach the child through the control, output is bounded.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "resolver/process/capture.hpp"
#include "resolver/process/runner.hpp"
#include "resolver_fixture.hpp"

namespace {

using namespace tarvick;
using namespace tarvick::resolver::process;
using namespace std::chrono_literals;

/// Runs `sh -c script` as a resolver child; the control handle reaches
/// `on_start` once the child is registered.
Result<ResolverOutput> run_shell(ResolverControl& control, const std::string& script,
                                 std::function<void(SharedOperationControl)> on_start = {},
                                 std::optional<std::string> input = std::nullopt, pid_t* pid_out = nullptr) {
  // Spawns the shell and blocks until the run is over, so a test that wants to interrupt or cancel
  // has to do it from another thread or from `on_start`.
  tarvick::process::Command command("/bin/sh");
  command.arg("-c").arg(script);
  ResolutionContext context;
  context.sink = [&](SharedOperationControl handle) -> Result<void> {
    if (on_start) on_start(std::move(handle));
    // Success from the sink lets the run go on; an error would refuse the child.
    return {};
  };
  // The conventions must be applied before the spawn, and they depend on whether input will be
  // sent.
  apply_child_conventions(command, input.has_value());
  auto child = tarvick::process::spawn(command);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return fail("spawn failed");
  // The pid is copied out now because the child is moved into the run below. The caller can then
  // check the process even if the run fails.
  if (pid_out) *pid_out = child->pid;
  return run_child(control, std::move(*child), context, "sh", "test", std::move(input));
}

TEST(ResolverChild, OutputAndStatusAreCollectedAfterTheGroupIsGone) {
  ResolverControl control;
  pid_t pid = 0;
  auto output = run_shell(control, "echo out; echo err >&2; exit 3", {}, std::nullopt, &pid);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->stdout_bytes, "out\n");
  EXPECT_EQ(output->stderr_bytes, "err\n");
  // A non-zero exit is still a successful run: the status is handed over for the caller to judge.
  EXPECT_TRUE(WIFEXITED(output->status) && WEXITSTATUS(output->status) == 3);
  // The detail comes from standard error, without its final newline.
  EXPECT_EQ(failure_detail(*output), "err");
  // These two answer different questions. After any completed run the control counts as stopped,
  // while the reason stays NotStopped unless somebody asked for the stop.
  EXPECT_TRUE(control.was_stopped());
  EXPECT_EQ(control.stop_reason(), StopReason::NotStopped);
  expect_reaped(pid);
}

TEST(ResolverChild, GrandchildHoldingStdoutIsKilledWithTheGroup) {
  ResolverControl control;
  auto started = std::chrono::steady_clock::now();
  // The background sleep inherits standard output and would hold the pipe open for a minute after
  // the shell exits. The script prints its pid for the check below.
  auto output = run_shell(control, "sleep 60 & echo $!");
  ASSERT_TRUE(output) << output.error().message();
  // Twenty seconds is far below the 60 of the sleep, so passing means that the run did not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  pid_t grandchild = std::stoi(output->stdout_bytes);
  // The grandchild is not a child of this process and cannot be waited for here, so the check can
  // only look for its disappearance.
  expect_gone_soon(grandchild);
}

TEST(ResolverChild, InterruptReachesTheGroupAndTheStateSaysSo) {
  ScratchDirectory scratch;
  std::string marker = scratch.path() + "/started";
  ResolverControl control;
  std::promise<SharedOperationControl> handle;
  // The thread is needed because `run_shell` blocks. It first gets the handle through the promise,
  // then waits for the marker, which the script touches only after setting its trap; an earlier
  // SIGINT would kill the shell.
  std::thread interrupter([&] {
    auto control_handle = handle.get_future().get();
    wait_for_file(marker);
    auto taken = control_handle->interrupt();
    // There are two layers: whether the request could be made, and whether it was taken by a
    // running child.
    EXPECT_TRUE(taken && *taken);
    // A second interrupt also delivers SIGINT.
    taken = control_handle->interrupt();
    EXPECT_TRUE(taken && *taken);
  });
  // SIGINT is ignored, so the child ends on its own afterwards.
  auto output = run_shell(control, "trap '' INT; touch " + marker + "; sleep 1; echo survived",
                          [&](SharedOperationControl h) { handle.set_value(std::move(h)); });
  interrupter.join();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->stdout_bytes, "survived\n");
  // The reason records the request, even though the child ignored the signal and ended normally.
  EXPECT_EQ(control.stop_reason(), StopReason::Interrupted);

  // A default child dies of the interrupt.
  ResolverControl second;
  std::promise<SharedOperationControl> second_handle;
  std::string marker2 = scratch.path() + "/started2";
  std::thread second_interrupter([&] {
    auto h = second_handle.get_future().get();
    wait_for_file(marker2);
    EXPECT_TRUE(h->interrupt().value_or(false));
  });
  output = run_shell(second, "touch " + marker2 + "; sleep 60 & wait",
                     [&](SharedOperationControl h) { second_handle.set_value(std::move(h)); });
  second_interrupter.join();
  ASSERT_TRUE(output);
  // The shell itself died of the signal. An interrupted run still returns its output and status,
  // unlike a cancelled one.
  EXPECT_TRUE(WIFSIGNALED(output->status) && WTERMSIG(output->status) == SIGINT);
}

TEST(ResolverChild, CancelKillsTheChildAndReportsTheKind) {
  ScratchDirectory scratch;
  std::string marker = scratch.path() + "/started";
  // The script ignores SIGINT, so in the second pass the interrupt only sets the reason and the
  // child is still there for the cancel to kill.
  for (bool interrupt_first : {false, true}) {
    ResolverControl control;
    std::promise<SharedOperationControl> handle;
    pid_t pid = 0;
    std::thread canceller([&] {
      auto h = handle.get_future().get();
      wait_for_file(marker);
      if (interrupt_first) EXPECT_TRUE(h->interrupt().value_or(false));
      EXPECT_TRUE(h->cancel());
    });
    auto output = run_shell(
        control, "trap '' INT; touch " + marker + "; sleep 60",
        [&](SharedOperationControl h) { handle.set_value(std::move(h)); }, std::nullopt, &pid);
    canceller.join();
    // Without this the second pass would find the old marker and send its interrupt before the new
    // shell had set its trap.
    std::filesystem::remove(marker);
    ASSERT_FALSE(output);
    // The message is the same in both passes, so only the control's reason tells an interrupted
    // run that was then cancelled from one that was just cancelled.
    EXPECT_EQ(output.error().message(), "test resolution cancelled");
    // Interrupted and cancelled never replace each other.
    EXPECT_EQ(control.stop_reason(), interrupt_first ? StopReason::Interrupted : StopReason::Cancelled);
    EXPECT_TRUE(control.was_stopped());
    expect_reaped(pid);
  }
}

TEST(ResolverChild, RequestsAfterTheRunEndedAreRefused) {
  // The handle is shared, so it stays valid after the ResolverControl in the inner block is gone.
  SharedOperationControl kept;
  {
    ResolverControl control;
    auto output = run_shell(control, "true", [&](SharedOperationControl h) { kept = std::move(h); });
    ASSERT_TRUE(output);
  }
  ASSERT_TRUE(kept);
  auto taken = kept->interrupt();
  ASSERT_TRUE(taken);
  // A late interrupt is no error; it says that nothing was there to take it. A late cancel returns
  // true, yet the reason stays NotStopped, so its result does not prove that a child was killed.
  EXPECT_FALSE(*taken);
  EXPECT_TRUE(kept->cancel());
  EXPECT_EQ(kept->stop_reason(), StopReason::NotStopped);
}

TEST(ResolverChild, RefusedRegistrationStopsTheChildOnlyTheFirstChildRegisters) {
  ResolverControl control;
  tarvick::process::Command command("/bin/sh");
  command.arg("-c").arg("sleep 60");
  apply_child_conventions(command, false);
  auto child = tarvick::process::spawn(command);
  ASSERT_TRUE(child);
  pid_t pid = child->pid;
  int calls = 0;
  std::optional<SharedOperationControl> cell;
  // The context carries two ways to publish the control: a cell to be filled and a sink to be
  // called. This sink counts its calls and refuses each one.
  ResolutionContext context{&cell, [&](SharedOperationControl) -> Result<void> {
                              ++calls;
                              return fail("session restarted before the operation began");
                            }};
  // The run must fail with the sink's own error and must not leave the child behind, although its
  // sleep would last a minute.
  auto refused = run_child(control, std::move(*child), context, "sh", "test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session restarted before the operation began");
  // The cell is filled even though the sink refused.
  EXPECT_TRUE(cell.has_value());
  expect_reaped(pid);

  tarvick::process::Command quick("/bin/true");
  apply_child_conventions(quick, false);
  auto second = tarvick::process::spawn(quick);
  ASSERT_TRUE(second);
  // The same control runs a second child. Registration happens once per control, so the refusing
  // sink is not asked again: the count stays at 1 and the run succeeds.
  auto output = run_child(control, std::move(*second), context, "true", "test");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(output);
}

// A resolution whose steps each stop their children through a control of
// their own (discovery, then the resolver's check, then the resolution) must
// register every one of them: a later step's child that was never registered
// could not be interrupted or cancelled by the session.
TEST(ResolverChild, EveryControlOfOneResolutionRegistersAndItsChildIsReachable) {
  std::optional<SharedOperationControl> cell;
  std::vector<SharedOperationControl> registered;
  bool cancel_on_register = false;
  ResolutionContext context{&cell, [&](SharedOperationControl handle) -> Result<void> {
                              // Cancelling from inside the sink is the earliest moment possible,
                              // so the request must hold even though the run has not yet begun to
                              // wait for the child.
                              if (cancel_on_register) EXPECT_TRUE(handle->cancel());
                              registered.push_back(std::move(handle));
                              return {};
                            }};
  auto spawn_shell = [](const char* script) {
    tarvick::process::Command command("/bin/sh");
    command.arg("-c").arg(script);
    apply_child_conventions(command, false);
    return tarvick::process::spawn(command);
  };

  ResolverControl first_step;
  auto quick = spawn_shell("exit 0");
  ASSERT_TRUE(quick);
  // The first step registers its control and ends by itself, which leaves its reason at NotStopped
  // for the comparison below.
  ASSERT_TRUE(run_child(first_step, std::move(*quick), context, "sh", "test"));
  ASSERT_EQ(registered.size(), 1u);

  // A new control registers again through the same context, unlike a second child under one
  // control in the test above.
  ResolverControl second_step;
  cancel_on_register = true;
  auto slow = spawn_shell("sleep 60");
  ASSERT_TRUE(slow);
  pid_t pid = slow->pid;
  auto cancelled = run_child(second_step, std::move(*slow), context, "sh", "test");
  ASSERT_EQ(registered.size(), 2u) << "the second step's control was never registered";
  EXPECT_EQ(second_step.stop_reason(), StopReason::Cancelled);
  EXPECT_EQ(registered[1]->stop_reason(), StopReason::Cancelled);
  // Cancelling the second step must not reach back to the finished first one.
  EXPECT_EQ(registered[0]->stop_reason(), StopReason::NotStopped);
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->get()->stop_reason(), StopReason::Cancelled) << "the cell holds the latest control";
  (void)cancelled;
  expect_reaped(pid);
}

TEST(ResolverChild, InputClosedEarlyIsReportedNotFailed) {
  ResolverControl control;
  // The child closes its standard input at once but lives on for a moment. Four MiB is far more
  // than a pipe holds, so the write cannot finish and must meet the closed end.
  auto output = run_shell(control, "exec 0<&-; sleep 0.2; echo done", {}, std::string(4 * 1024 * 1024, 'x'));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->stdout_bytes, "done\n");
  // The failed write is kept beside the output instead of failing the run, so the caller can still
  // use what the child printed.
  ASSERT_TRUE(output->stdin_error);
  EXPECT_EQ(output->stdin_error->message(), "Broken pipe (os error 32)");

  // `cat` ends only at end of file, so this run also shows that the input pipe is closed once
  // everything is written.
  auto echoed = run_shell(control, "cat", {}, std::string("{\"a\":1}"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_bytes, "{\"a\":1}");
  EXPECT_FALSE(echoed->stdin_error);
}

TEST(ResolverChild, OutputIsKeptBoundedHeadAndTail) {
  ResolverControl control;
  // The zero bytes are turned into letters, 5000000 of them, and END makes 5000003 bytes in all.
  auto output = run_shell(control, "head -c 5000000 /dev/zero | tr '\\0' a; printf END");
  ASSERT_TRUE(output) << output.error().message();
  // One capture limit is kept from the start and one from the end, so the omitted count is the
  // total less twice the limit. The note stands between the two parts and adds its own length to
  // the result.
  std::string omitted = "\n[... " + std::to_string(5000003 - 2 * kCaptureLimit) + " bytes omitted ...]\n";
  EXPECT_EQ(output->stdout_bytes.size(), 2 * kCaptureLimit + omitted.size());
  EXPECT_NE(output->stdout_bytes.find(omitted), std::string::npos);
  // The end of the output must survive, since that is where a failing tool usually says why.
  EXPECT_TRUE(output->stdout_bytes.ends_with("aaEND"));
  // The detail for a message is cut much shorter than the capture, and it too keeps the end.
  std::string detail = message_detail(output->stdout_bytes);
  EXPECT_LT(detail.size(), 9000u);
  EXPECT_TRUE(detail.ends_with("END"));
}

TEST(ResolverChild, StopOfAReapedChildSaysWhy) {
  tarvick::process::Command command("/bin/true");
  apply_child_conventions(command, false);
  auto child = tarvick::process::spawn(command);
  ASSERT_TRUE(child);
  int status = 0;
  // The test reaps the child itself, so the pid is gone before the stop is asked for.
  ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
  // Both steps fail here, sending the stop and then reading the status, and the error must name
  // both causes with the label and kind it was given.
  auto stopped = stop_resolver(child->pid, "true", "test");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "failed to stop test resolver `true`: No such process (os error 3); additionally failed to read its "
            "status: No child processes (os error 10)");
}

}  // namespace
