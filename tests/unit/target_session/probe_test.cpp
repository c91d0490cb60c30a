#include "target_session/probe.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "docker_environment.hpp"
#include "fake_owner.hpp"

namespace tarvick::target_session {
namespace {

using namespace std::chrono_literals;
using testing::data;
using testing::docker_session;
using testing::FakeOwner;
using testing::hello;
using testing::retired;

// Each call makes a new pipe and moves it out of the result, so the caller owns it and a
// cancellation in one test cannot reach another's probe.
process::CancellationPipe docker_pipe() {
  auto pipe = process::new_cancellation_pipe("Docker");
  EXPECT_TRUE(pipe);
  return std::move(*pipe);
}

// Folds the outcome into one string, "ok" or the error message, so that a table row needs a single
// expected column. Nothing cancels the temporary pipe, so the outcome depends on the owner's
// frames and exit status alone.
std::string probe_with(const FakeOwner& owner) {
  auto probed = probe_prepared(docker_session(owner.program()), {}, false, docker_pipe());
  return probed ? "ok" : probed.error().message();
}

// Each row pairs a frame stream with an exit status. With status 0 the stream decides: a
// retirement report that is confirmed and carries no error must be there, and no output may come
// with it. With status 1 the message names the status even though the stream is the clean one.
TEST(RuntimeProbe, OwnerOutcomes) {
  struct Case {
    const char* what;
    std::string answer;
    int status;
    std::string expected;
  };
  // The payload's length decides between the two data rows: data("") is the five bytes 02 00 00 00
  // 00 and is accepted, while data("x") carries one payload byte and is refused as output. In the
  // row with only a greeting, the stream ends where the next frame should begin, hence the error
  // about an unfilled buffer.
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
    // A new owner for each row brings its own scratch directory, so a request or answer left by
    // one row is never read in the next.
    FakeOwner owner(c.answer, c.status);
    EXPECT_EQ(probe_with(owner), c.expected);
  }
}

TEST(RuntimeProbe, OwnerReadsAProbeRequest) {
  FakeOwner owner(hello() + retired(true), 0);
  // The request file exists only once the owner has run, so the probe has to succeed before the
  // file is worth reading.
  ASSERT_EQ(probe_with(owner), "ok");
  std::ifstream in(owner.path("request"), std::ios::binary);
  // The owner reads the 4-byte length itself and saves only what follows, so the file is the bare
  // payload that the decoder takes. The extra parentheses around the first iterator keep this line
  // from being parsed as a function declaration.
  std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto request = testing_support::decode_owner_request<docker_target::Captured>(payload);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_TRUE(request->probe);
  // A backward search that starts at position 0 can match only there, so this is a prefix test: 0
  // when the name begins with "tarvick-", npos otherwise. The rest of the name is left open.
  EXPECT_EQ(request->name.rfind("tarvick-", 0), 0u);
}

// Sends a policy through a real probe and returns the environment section as the owner received
// it, in JSON text. "absent" means the policy has no such member, which differs from a member
// holding null, written as "null". A request that cannot be decoded is recorded as a failure and
// gives an empty string, since a fatal assertion cannot be used in a function that returns a
// value.
std::string probe_environment(const json::Object& policy) {
  FakeOwner owner(hello() + retired(true), 0);
  auto probed = probe_prepared(docker_session(owner.program()), policy, false, docker_pipe());
  EXPECT_TRUE(probed) << probed.error().message();
  std::ifstream in(owner.path("request"), std::ios::binary);
  std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto request = testing_support::decode_owner_request<docker_target::Captured>(payload);
  EXPECT_TRUE(request) << request.error().message();
  if (!request) return "";
  const json::Value* environment = json::find_member(request->bootstrap.policy, "environment");
  return environment != nullptr ? json::to_string(*environment) : "absent";
}

// Builds a policy with exactly one member, so a row varies one section and leaves the others out.
json::Object policy_with(std::string_view key, json::Value value) {
  json::Object policy;
  policy.push_back(json::Member{json::String::owned(std::string(key)), std::move(value)});
  return policy;
}

// The image probe checks the packages of the languages this server offers:
// the server's TARVICK_LANGUAGES joins the probe's environment, beside the
// configured variables, replacing a configured one of that name.
TEST(RuntimeProbe, TheProbeRunsWithTheServersLanguages) {
  // The variable belongs to the whole process, so it is put under the scoped object before the
  // rows start to change it.
  testing_support::ScopedEnvironment saved({"TARVICK_LANGUAGES"});
  json::Object configured;
  configured.push_back(json::Member{json::String::owned("R_HOME"), json::Value::string("/opt/R")});
  // The configured value "r" differs from the "r,python" that the last row sets in the server's
  // environment, so the result shows which of the two won. R_HOME is there to show that unrelated
  // variables survive.
  configured.push_back(json::Member{json::String::owned("TARVICK_LANGUAGES"), json::Value::string("r")});
  struct Case {
    const char* what;
    // No value means the variable is unset, which is a different case from a variable set to some
    // list.
    std::optional<std::string> languages;
    json::Object policy;
    std::string environment;
  };
  // The expected text is compared as a string, so member order counts too: R_HOME comes before
  // TARVICK_LANGUAGES. A missing section and a null one both end as an object with the one added
  // variable, while an unset variable adds no section at all.
  const Case cases[] = {
      {"unset: every language, the policy as it is", std::nullopt, {}, "absent"},
      {"no environment section", "r,sql", {}, R"({"TARVICK_LANGUAGES":"r,sql"})"},
      {"a null section", "python", policy_with("environment", json::Value(json::Null{})),
       R"({"TARVICK_LANGUAGES":"python"})"},
      {"configured variables kept", "r,python", policy_with("environment", json::Value(configured)),
       R"({"R_HOME":"/opt/R","TARVICK_LANGUAGES":"r,python"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.languages) {
      saved.set("TARVICK_LANGUAGES", *c.languages);
    } else {
      // Unset explicitly, because the variable may be set in the environment the tests were
      // started from.
      saved.unset("TARVICK_LANGUAGES");
    }
    EXPECT_EQ(probe_environment(c.policy), c.environment);
  }
}

// The expected texts follow one pattern: an explanation built around docker's own last words, a
// newline, then the original failure without the words already quoted. For the missing image,
// "Error: No such image: analysis:1" moves into the first line and "Docker command failed with
// exit status: 1" is left for the second.
TEST(RuntimeProbe, ADockerStartupFailureSaysFirstWhatFailedAndWhatToDo) {
  const std::string unreachable =
      "Docker command failed with exit status: 1: Cannot connect to the Docker daemon at unix:///x.sock. Is the "
      "docker daemon running?\n";
  const std::string refused =
      "Docker command failed with exit status: 125: Error response from daemon: invalid mount config for type "
      "\"bind\": bind source path does not exist: /data\nSee 'docker run --help'.\n";
  const std::string missing = "Docker command failed with exit status: 1: Error: No such image: analysis:1\n";
  // A pull's last line, kept by the runner from what docker passed through.
  const std::string unpulled =
      "Docker command failed with exit status: 1: Error response from daemon: Get "
      "\"https://registry.example.org/v2/\": dial tcp: lookup registry.example.org: no such host";
  // docker said more than its last words: all of it stays.
  const std::string said_more =
      "Docker command failed with exit status: 1: Error: first trouble\nError: No such image: analysis:1\n";
  // The words to quote are the second of docker's two lines here. Cutting them out would lose the
  // link to "first trouble", so the whole text follows the explanation, less its final newline.
  struct Case {
    const char* what;
    std::string text;
    // Tells which stage failed. The rows about getting or building the image pass true, and the
    // refused creation of the probe container passes false. An unreachable daemon reads the same
    // in both.
    bool resolving;
    std::string expected;
  };
  // Rows whose expected text equals the input matter as much as the others: a bare exit status, a
  // signal, a cancellation or a text that already explains itself gives nothing to quote, and must
  // come back unchanged.
  const Case cases[] = {
      {"the daemon cannot be reached", unreachable, true,
       "the Docker daemon cannot be reached: Cannot connect to the Docker daemon at unix:///x.sock. Is the docker "
       "daemon running?; start it, or give serve the DOCKER_HOST of a running one (an MCP client passes serve only "
       "the environment variables its configuration names)\nDocker command failed with exit status: 1"},
      {"the daemon cannot be reached at the probe", unreachable, false,
       "the Docker daemon cannot be reached: Cannot connect to the Docker daemon at unix:///x.sock. Is the docker "
       "daemon running?; start it, or give serve the DOCKER_HOST of a running one (an MCP client passes serve only "
       "the environment variables its configuration names)\nDocker command failed with exit status: 1"},
      {"an image the daemon lacks", missing, true,
       "the Docker target's image cannot be used: Error: No such image: analysis:1; check target.compute's image (or "
       "build) and its pull policy\nDocker command failed with exit status: 1"},
      {"docker said more than its last words", said_more, true,
       "the Docker target's image cannot be used: Error: No such image: analysis:1; check target.compute's image (or "
       "build) and its pull policy\n" +
           said_more.substr(0, said_more.size() - 1)},
      {"an image that cannot be pulled", unpulled, true,
       "the Docker target's image cannot be used: Error response from daemon: Get "
       "\"https://registry.example.org/v2/\": dial tcp: lookup registry.example.org: no such host; check "
       "target.compute's image (or build) and its pull policy, and that the registry it is pulled from can be "
       "reached\nDocker command failed with exit status: 1"},
      // A RUN step that failed met no registry, with either builder.
      {"a RUN step the classic builder ran",
       "Docker command failed with exit status: 3: The command '/bin/sh -c make' returned a non-zero code: 3", true,
       "the Docker target's image cannot be built: The command '/bin/sh -c make' returned a non-zero code: 3; a RUN "
       "step of target.compute.build's Dockerfile failed: check that step and what it needs from its base image and "
       "the build context\nDocker command failed with exit status: 3"},
      {"a RUN step BuildKit ran",
       "Docker command failed with exit status: 1: executor failed running [/bin/sh -c make]: exit code: 2", true,
       "the Docker target's image cannot be built: executor failed running [/bin/sh -c make]: exit code: 2; a RUN "
       "step of target.compute.build's Dockerfile failed: check that step and what it needs from its base image and "
       "the build context\nDocker command failed with exit status: 1"},
      {"a RUN step a later BuildKit ran",
       "Docker command failed with exit status: 1: ERROR: failed to solve: process \"/bin/sh -c make\" did not "
       "complete successfully: exit code: 2",
       true,
       "the Docker target's image cannot be built: ERROR: failed to solve: process \"/bin/sh -c make\" did not "
       "complete successfully: exit code: 2; a RUN step of target.compute.build's Dockerfile failed: check that "
       "step and what it needs from its base image and the build context\nDocker command failed with exit status: "
       "1"},
      // docker's last words are its reason, not its pointer to --help.
      {"a creation the daemon refused", refused, false,
       "Docker cannot run the target's probe container: Error response from daemon: invalid mount config for type "
       "\"bind\": bind source path does not exist: /data; check target.compute's image, mounts and user, and that "
       "the mounts' sources exist\nDocker command failed with exit status: 125"},
      {"an owner that failed without words", "Docker command failed with exit status: 1", false,
       "Docker command failed with exit status: 1"},
      {"killed without words", "Docker command failed with signal: 9 (SIGKILL)", true,
       "Docker command failed with signal: 9 (SIGKILL)"},
      // The launcher's and the image probe's texts lead with their own
      // explanation.
      {"the image probe's text",
       "container R lacks packages the enabled languages need: nanoarrow (sql); install them in the image, or leave "
       "those languages out of TARVICK_LANGUAGES\nremote launcher exited with exit status: 1",
       false,
       "container R lacks packages the enabled languages need: nanoarrow (sql); install them in the image, or leave "
       "those languages out of TARVICK_LANGUAGES\nremote launcher exited with exit status: 1"},
      {"a cancelled start-up", "Docker setup cancelled", true, "Docker setup cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(explain_docker_startup_failure(c.text, c.resolving), c.expected);
  }
}

TEST(RuntimeProbe, CancelledProbeClosesTheOwnersInputAndReportsCancelled) {
  // The owner waits for the end of its input, as a real one does before it
  // retires its container; the cancellation closes that input.
  FakeOwner owner(hello(), 0, true);
  // Kept in a variable because the control and the probe below both need this same pipe.
  process::CancellationPipe pipe = docker_pipe();
  LaunchCancel control(pipe);
  EXPECT_EQ(control.stop_reason(), StopReason::NotStopped);
  // The probe blocks the calling thread, so the cancellation has to come from another one. The 200
  // ms delay gives the owner time to start and reach its wait for input.
  std::thread canceller([&control] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(control.cancel());
  });
  const auto started = std::chrono::steady_clock::now();
  auto probed = probe_prepared(docker_session(owner.program()), {}, false, pipe);
  // Joined before any fatal assertion: such an assertion returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "Docker setup cancelled");
  // It ended by itself within its grace: it saw its input end.
  EXPECT_TRUE(std::filesystem::exists(owner.path("input-closed")));
  // The measured time includes the 200 ms delay. Staying below the grace shows that the probe did
  // not have to wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, target_kind::kDocker.probe_input_grace);
  EXPECT_EQ(control.stop_reason(), StopReason::Cancelled);
  // A cancellation sets the stop reason but does not count as a stop, so callers must not treat
  // the two queries as the same.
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
  // The script's exec makes sleep take over the shell's process id, so ending that one process
  // ends the wait and leaves no child behind.
  testing_support::write_text(docker, kPullingDocker);
  std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
  testing_support::ScopedEnvironment env({"PATH", "STANDIN", "DOCKER_HOST", "DOCKER_CONTEXT"});
  const char* path = std::getenv("PATH");
  // The scratch directory goes first so that its docker is the one found. The old path stays
  // behind it because the script still needs sleep. An unset PATH is replaced by an empty string,
  // as a std::string cannot be built from a null pointer.
  env.set("PATH", dir.path() + ":" + (path != nullptr ? path : ""));
  // The script inherits this variable and writes its marker file into the directory it names.
  env.set("STANDIN", dir.path());
  // Either of these variables could point the docker client at another daemon. Without them the
  // endpoint comes from the script's answer to "context inspect".
  env.unset("DOCKER_HOST");
  env.unset("DOCKER_CONTEXT");

  settings::target::Target target = testing::docker_captured().target;
  // Asks for a pull whatever images are present, which leads to the script's waiting branch. The
  // access is valid because the captured target holds a Docker compute; with another alternative
  // std::get would throw.
  std::get<settings::target::Docker>(target.compute).pull = settings::target::PullPolicy::Always;
  SharedOperationControl control;
  // Declared outside the callback because the thread is started inside it but joined after the
  // probe has returned.
  std::thread canceller;
  auto probed = probe_runtime(target, {}, {}, false, [&](SharedOperationControl handed) -> Result<void> {
    control = handed;
    // The control and the marker's path are captured by value, since the thread goes on running
    // after the callback and its locals are gone.
    canceller = std::thread([handed, pulling = dir.path() + "/pulling"] {
      // The wait is bounded. If the pull never starts, the thread reports that after 30 s and
      // still cancels, so the probe is not left running without a cancellation.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!std::filesystem::exists(pulling) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(std::filesystem::exists(pulling)) << "the pull did not start within 30 s";
      EXPECT_TRUE(handed->cancel());
    });
    // Success from the callback lets the probe go on to the preparation; an error here would end
    // it.
    return {};
  });
  canceller.join();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "Docker setup cancelled");
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->stop_reason(), StopReason::Cancelled);
  EXPECT_FALSE(control->was_stopped());
}

// The cancellation comes before the probe starts. The owner would answer with a clean stream, so
// the cancelled result can come only from the pipe, and the missing request file shows that the
// owner never got as far as saving one.
TEST(RuntimeProbe, InterruptCancelsLikeCancel) {
  process::CancellationPipe pipe = docker_pipe();
  LaunchCancel control(pipe);
  auto taken = control.interrupt();
  // Two separate checks: first that the interrupt did not fail, then that the value it returned is
  // true.
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_EQ(control.stop_reason(), StopReason::Cancelled);
  FakeOwner owner(hello() + retired(true), 0);
  auto probed = probe_prepared(docker_session(owner.program()), {}, false, pipe);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "Docker setup cancelled");
  EXPECT_FALSE(std::filesystem::exists(owner.path("request")));
}

// An error from the callback becomes the probe's result with its text unchanged. The control
// handed over is a LaunchCancel, and it still reports NotStopped, because refusing it is not the
// same as cancelling through it.
TEST(RuntimeProbe, RefusedControlEndsTheProbeBeforeAnythingRuns) {
  settings::target::Target target = testing::docker_captured().target;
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

// The preparation of a Docker Sandbox target is the sbx version check; a
// wrong or missing sbx ends the probe before any owner starts.
TEST(RuntimeProbe, DockerSandboxPreparationChecksTheSbxRelease) {
  const std::string hint =
      "; install standalone sbx v0.42.1 and complete Docker login and policy setup before starting Tarvick; see "
      "docs/DOCKER_SANDBOX.md";
  struct Case {
    const char* what;
    const char* version;  // what the stand-in prints; null: no sbx on PATH
    std::string expected;
  };
  // The installation hint belongs only to the row where sbx cannot be executed. An sbx of another
  // release is answered with the version line it printed, without the newline that echo adds.
  const Case cases[] = {
      {"missing", nullptr, "cannot execute Docker Sandbox command: No such file or directory (os error 2)" + hint},
      {"other release", "sbx version: v0.43.0 (abc)",
       "Docker Sandbox requires supported sbx v0.42.1; received sbx version: v0.43.0 (abc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so it is empty in the row without a version and holds only that
    // row's script in the other.
    testing_support::ScratchDirectory bin;
    testing_support::ScopedEnvironment env({"PATH"});
    if (c.version != nullptr) {
      testing_support::write_text(bin.path() + "/sbx", std::string("#!/bin/sh\necho '") + c.version + "'\n");
      std::filesystem::permissions(bin.path() + "/sbx", std::filesystem::perms::owner_all);
    }
    // The path is rebuilt, not extended, so that an sbx installed in some other directory of the
    // machine's PATH is not picked up.
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    // Set by the callback. Both rows fail in the version check, so a true value afterwards proves
    // that the control was handed over before that check could end the probe.
    bool handed = false;
    auto probed = probe_runtime(testing::sandbox_captured().target, {}, {}, false,
                                [&handed](SharedOperationControl) -> Result<void> {
                                  handed = true;
                                  return {};
                                });
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message(), c.expected);
    EXPECT_TRUE(handed) << "the check ran before its cancel handle was handed over";
  }
}

// Repeats the main owner outcomes for the microVM kind, whose greeting names a sandbox instead of
// a container id and whose messages say "Docker Sandbox". In the last row the report is
// unconfirmed as well, yet the message is about exit status 1, so the status is judged before the
// stream. The rows can share one pipe because none of them cancels it.
TEST(RuntimeProbe, DockerSandboxOwnerOutcomes) {
  auto pipe = process::new_cancellation_pipe("Docker Sandbox");
  ASSERT_TRUE(pipe);
  const std::string greeting =
      testing::typed_frame(1, R"({"version":4,"build":"0.0.4","sandbox":{"name":"tarvick-0","id":"vm-1"}})");
  struct Case {
    const char* what;
    std::string answer;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"clean stream", greeting + retired(true), 0, "ok"},
      {"runtime output", greeting + data("x") + retired(true), 0, "unexpected Docker Sandbox runtime probe output"},
      {"no report", greeting, 0,
       "Docker Sandbox launch stream ended before confirmed retirement: failed to fill whole buffer"},
      {"owner exit 1", greeting + retired(false), 1, "Docker Sandbox command failed with exit status: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOwner owner(c.answer, c.status);
    auto probed = probe_prepared(testing::sandbox_session(owner.program()), {}, false, *pipe);
    // Not fatal, so the request is still examined when the outcome is wrong. That works for
    // failing rows too, because the script saves the request before it answers or exits.
    EXPECT_EQ(probed ? "ok" : probed.error().message(), c.expected);
    // The owner was asked for a probe of the captured microVM target.
    std::ifstream in(owner.path("request"));
    std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto request = testing_support::decode_owner_request<docker_sandbox::Captured>(payload);
    ASSERT_TRUE(request) << request.error().message();
    // Compares the whole captured value, so a field lost or altered on its way through the request
    // fails here.
    EXPECT_EQ(request->session, testing::sandbox_captured());
    EXPECT_TRUE(request->probe);
    EXPECT_EQ(request->bootstrap.provider, settings::target::Provider::Compute);
  }
}

TEST(RuntimeProbe, HostComputeIsNotAContainer) {
  // The exception is caught by hand so that its exact text can be compared. A default-constructed
  // target counts as host compute, which the probe treats as a broken precondition and reports by
  // throwing, not through its result. A normal return reaches FAIL.
  try {
    (void)probe_runtime(settings::target::Target{}, {}, {}, false,
                        [](SharedOperationControl) -> Result<void> { return {}; });
    FAIL() << "a host compute was probed";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: host compute has its own runtime discovery");
  }
}

}  // namespace
}  // namespace tarvick::target_session
