#include "target_session/probe.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "docker_owner/request.hpp"
#include "fake_owner.hpp"

namespace tarvick::target_session {
namespace {

using namespace std::chrono_literals;
using testing::data;
using testing::docker_session;
using testing::FakeOwner;
using testing::hello;
using testing::retired;

target_launch::CancellationPipe docker_pipe() {
  auto pipe = target_launch::new_cancellation_pipe("Docker");
  EXPECT_TRUE(pipe);
  return std::move(*pipe);
}

std::string probe_with(const FakeOwner& owner) {
  auto probed = probe_prepared(docker_session(owner.program()), {}, false, docker_pipe());
  return probed ? "ok" : probed.error().message();
}

TEST(RuntimeProbe, OwnerOutcomes) {
  struct Case {
    const char* what;
    std::string answer;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"clean stream", hello() + retired(true), 0, "ok"},
      {"report without greeting", retired(true), 0, "ok"},
      {"runtime output", hello() + data("x") + retired(true), 0, "unexpected Docker runtime probe output"},
      {"empty data frame only", hello() + data("") + retired(true), 0, "ok"},
      {"no report", hello(), 0, "Docker launch stream ended before confirmed retirement: failed to fill whole buffer"},
      {"report not confirmed", hello() + retired(false), 0,
       "target retirement is unconfirmed (transport exit is not a cleanup barrier)"},
      {"in-target error", hello() + retired(true, R"("python3 not found")"), 0, "python3 not found"},
      // The stream is not read when the owner failed: it exits with 1 when it
      // could not confirm the removal, whatever its stream says.
      {"owner exit 1", hello() + retired(true), 1, "Docker command failed with exit status: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOwner owner(c.answer, c.status);
    EXPECT_EQ(probe_with(owner), c.expected);
  }
}

TEST(RuntimeProbe, OwnerReadsAProbeRequest) {
  FakeOwner owner(hello() + retired(true), 0);
  ASSERT_EQ(probe_with(owner), "ok");
  std::ifstream in(owner.path("request"), std::ios::binary);
  std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto request = docker::owner::decode_request(payload);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_TRUE(request->probe);
  EXPECT_EQ(request->name.rfind("tarvick-", 0), 0u);
}

TEST(RuntimeProbe, CancelledProbeClosesTheOwnersInputAndReportsCancelled) {
  // The owner waits for the end of its input, as a real one does before it
  // retires its container; the cancellation closes that input.
  FakeOwner owner(hello(), 0, true);
  target_launch::CancellationPipe pipe = docker_pipe();
  LaunchCancel control(pipe);
  EXPECT_EQ(control.stop_reason(), StopReason::NotStopped);
  std::thread canceller([&control] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(control.cancel());
  });
  const auto started = std::chrono::steady_clock::now();
  auto probed = probe_prepared(docker_session(owner.program()), {}, false, pipe);
  canceller.join();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "Docker setup cancelled");
  // It ended by itself within its grace: it saw its input end.
  EXPECT_TRUE(std::filesystem::exists(owner.path("input-closed")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDocker.probe_input_grace);
  EXPECT_EQ(control.stop_reason(), StopReason::Cancelled);
  EXPECT_FALSE(control.was_stopped());
}

// A `docker` on PATH whose image pull never ends (a slow registry): it notes
// its process id, then waits.
const char* const kPullingDocker = R"SH(#!/bin/sh
case "$*" in
  *"context inspect"*) echo '[{"Name":"default","Endpoints":{"docker":{"Host":"unix:///stand-in.sock"}}}]' ;;
  *"image pull"*) echo $$ > "$STANDIN/pulling"; exec sleep 60 ;;
  *) exit 1 ;;
esac
)SH";

TEST(RuntimeProbe, CancelWhileTheImageIsPulledStopsThePull) {
  testing_support::ScratchDirectory dir;
  const std::string docker = dir.path() + "/docker";
  testing_support::write_text(docker, kPullingDocker);
  std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
  testing_support::ScopedEnvironment env({"PATH", "STANDIN", "DOCKER_HOST", "DOCKER_CONTEXT"});
  const char* path = std::getenv("PATH");
  env.set("PATH", dir.path() + ":" + (path != nullptr ? path : ""));
  env.set("STANDIN", dir.path());
  env.unset("DOCKER_HOST");
  env.unset("DOCKER_CONTEXT");

  settings::Target target = testing::docker_captured().target;
  std::get<settings::Docker>(target.compute).pull = settings::PullPolicy::Always;
  SharedOperationControl control;
  std::thread canceller;
  auto probed = probe_runtime(target, {}, {}, false, [&](SharedOperationControl handed) -> Result<void> {
    control = handed;
    canceller = std::thread([handed, pulling = dir.path() + "/pulling"] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!std::filesystem::exists(pulling) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(std::filesystem::exists(pulling)) << "the pull did not start within 30 s";
      EXPECT_TRUE(handed->cancel());
    });
    return {};
  });
  canceller.join();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "Docker setup cancelled");
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->stop_reason(), StopReason::Cancelled);
  EXPECT_FALSE(control->was_stopped());
}

TEST(RuntimeProbe, InterruptCancelsLikeCancel) {
  target_launch::CancellationPipe pipe = docker_pipe();
  LaunchCancel control(pipe);
  auto taken = control.interrupt();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_EQ(control.stop_reason(), StopReason::Cancelled);
  FakeOwner owner(hello() + retired(true), 0);
  auto probed = probe_prepared(docker_session(owner.program()), {}, false, pipe);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "Docker setup cancelled");
  EXPECT_FALSE(std::filesystem::exists(owner.path("request")));
}

TEST(RuntimeProbe, RefusedControlEndsTheProbeBeforeAnythingRuns) {
  settings::Target target = testing::docker_captured().target;
  std::shared_ptr<OperationControl> handed;
  auto probed = probe_runtime(target, {}, {}, false, [&handed](SharedOperationControl control) -> Result<void> {
    handed = std::move(control);
    return fail("server startup cancelled because MCP input closed");
  });
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "server startup cancelled because MCP input closed");
  ASSERT_NE(dynamic_cast<LaunchCancel*>(handed.get()), nullptr);
  EXPECT_EQ(handed->stop_reason(), StopReason::NotStopped);
}

TEST(RuntimeProbe, DockerSandboxFailsClearlyUntilItsPreparationExists) {
  settings::Target target;
  target.compute = settings::DockerSandbox{"template:latest", {}};
  auto probed = probe_runtime(target, {}, {}, false, [](SharedOperationControl) -> Result<void> { return {}; });
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "Docker Sandbox targets are not available in this build yet");
}

TEST(RuntimeProbe, HostComputeIsNotAContainer) {
  try {
    (void)probe_runtime(settings::Target{}, {}, {}, false, [](SharedOperationControl) -> Result<void> { return {}; });
    FAIL() << "a host compute was probed";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: host compute has its own runtime discovery");
  }
}

}  // namespace
}  // namespace tarvick::target_session
