#include "docker_owner/container.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process/pids_cgroup.hpp"
#include "docker_environment.hpp"
#include "scratch_directory.hpp"

namespace tarvick::docker_owner {
namespace {

using namespace std::chrono_literals;
using docker_target::Captured;
using docker::Endpoint;
using owner_contract::OwnerProcess;
using testing_support::ScopedEnvironment;

// 64 characters is the length of a full Docker container ID. Creation fails when docker prints
// something else, as the bad-id case below shows.
const std::string kId(64, 'a');
const std::string kOtherId(64, 'b');

// The stand-in `docker` of tests/standins (its header lists the scenarios),
// first on PATH for what a real engine cannot be made to do on demand.

class StandInOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link must be named docker, because the guard's commands name the program without a
    // directory and leave the choice to PATH.
    std::filesystem::create_symlink(TARVICK_STANDIN_DOCKER, std::filesystem::path(dir_.path()) / "docker");
    const char* path = std::getenv("PATH");
    // The scratch directory comes first, so the link wins over an installed docker, and the old
    // PATH follows it. The null test matters because a std::string cannot be built from a null
    // pointer.
    env_.set("PATH", dir_.path() + ":" + (path != nullptr ? path : ""));
    env_.set("STANDIN", dir_.path());
    env_.set("STANDIN_ID", kId);
    env_.set("STANDIN_OTHER_ID", kOtherId);
    scenario("ok", "ok", "ok");
  }

  void scenario(const char* create, const char* stop, const char* rm) {
    env_.set("STANDIN_CREATE", create);
    env_.set("STANDIN_STOP", stop);
    env_.set("STANDIN_RM", rm);
  }

  std::vector<std::string> log() const {
    // With no log file the stream fails to open and the loop ends at once, giving an empty list.
    // The test of an owner cancelled early relies on this to show that no command ran.
    std::ifstream in(dir_.path() + "/log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  /// The commands logged, by their first two words.
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const std::string& line : log()) {
      // For example, "container ls --all --quiet" is cut to "container ls", so a test can check
      // the order of commands without repeating their options.
      std::istringstream words(line);
      std::string a, b;
      words >> a >> b;
      out.push_back(a + " " + b);
    }
    return out;
  }
  bool container_exists(const std::string& id) const {
    return std::filesystem::exists(dir_.path() + "/containers/" + id);
  }

  // Names each variable that SetUp and scenario set. A new one set by the fixture belongs in this
  // list too.
  ScopedEnvironment env_{
      {"PATH", "STANDIN", "STANDIN_ID", "STANDIN_OTHER_ID", "STANDIN_CREATE", "STANDIN_STOP", "STANDIN_RM"}};
  testing_support::ScratchDirectory dir_;
};

docker_target::Captured session(std::vector<settings::target::Mount> mounts = {},
                                std::optional<std::string> user = std::nullopt) {
  settings::target::Docker docker;
  // The tag and the captured image identity, sha256:img below, differ on purpose: the expected
  // command lines contain the identity, which shows that creation uses the captured image and not
  // a tag that could move.
  docker.image = "base:tag";
  docker.mounts = std::move(mounts);
  docker.user = std::move(user);
  settings::target::Target target;
  target.compute = docker;
  // The first word becomes the entrypoint. The remaining words go after the image, followed by the
  // launcher's own word.
  target.command = std::vector<std::string>{"/opt/tarvick/bin/tarvick", "--flag"};
  return docker_target::Captured{target, Endpoint{"unix:///d.sock", {}, std::nullopt}, "sha256:img", std::nullopt};
}

// The four values appear joined by slashes in the process label, as boot/pid:[1]/42/7.
const OwnerProcess kOwner{"boot", "pid:[1]", 42, "7"};

process::CancellationPipe handle() {
  auto pipe = process::new_cancellation_pipe("Docker");
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be used
  // in a function that returns one.
  EXPECT_TRUE(pipe);
  return *pipe;
}

TEST(DockerOwnerCommands, CreationCommandLine) {
  // The quote in the second target checks the escaping of mount fields. Each path field is wrapped
  // in quotes and an inner quote is doubled, as in CSV, so da"ta becomes da""ta.
  auto command = create_command(
      session({settings::target::Mount{"/stage", "/opt/tarvick", settings::target::MountAccess::ReadOnly},
               settings::target::Mount{"/data", "/work/da\"ta", settings::target::MountAccess::ReadWrite}},
              "1000:1000"),
      "tarvick-0123", false, kOwner);
  // The bound a local worker has on this machine.
  const std::string pids_limit = fmt::format("--pids-limit={}", process::machine_worker_pids_limit());
  EXPECT_EQ(command.program, "docker");
  // The whole vector is compared, so a missing, extra or moved argument fails. The order carries
  // meaning: options stand before the "--", then the image, then the words the entrypoint
  // receives.
  EXPECT_EQ(command.args, (std::vector<std::string>{"--host",
                                                    "unix:///d.sock",
                                                    "container",
                                                    "create",
                                                    "--name",
                                                    "tarvick-0123",
                                                    "--label",
                                                    "org.tarvick.owner=tarvick-0123",
                                                    "--label",
                                                    "org.tarvick.owner.process=boot/pid:[1]/42/7",
                                                    "--interactive",
                                                    "--init",
                                                    "--no-healthcheck",
                                                    "--restart=no",
                                                    "--network=bridge",
                                                    "--stop-signal=SIGTERM",
                                                    "--stop-timeout=1",
                                                    "--workdir=/",
                                                    pids_limit,
                                                    "--oom-score-adj=1000",
                                                    "--entrypoint",
                                                    "/opt/tarvick/bin/tarvick",
                                                    "--mount",
                                                    R"(type=bind,"source=/stage","target=/opt/tarvick",readonly=true)",
                                                    "--mount",
                                                    R"(type=bind,"source=/data","target=/work/da""ta",readonly=false)",
                                                    "--user",
                                                    "1000:1000",
                                                    "--",
                                                    "sha256:img",
                                                    "--flag",
                                                    "docker-launch"}));
  // With the probe flag set the last word changes. The tail is then sha256:img, --flag,
  // docker-probe, which puts the image third from the end.
  auto probe = create_command(session(), "n", true, kOwner);
  EXPECT_EQ(probe.args.back(), "docker-probe");
  EXPECT_EQ(probe.args[probe.args.size() - 3], "sha256:img");
}

// The outcome decides what retirement may conclude later. After Refused an empty listing is proof
// enough, after Undelivered no listing is needed, and after Unknown an empty listing proves
// nothing because the container may still appear.
TEST(DockerOwnerCommands, WhatAFailedCreationSaysOfItsContainer) {
  struct Case {
    const char* failure;
    Creation outcome;
  };
  // The daemon's own error text gives Refused and a failed connection gives Undelivered, but just
  // when docker exited by itself. The signal 9 row holds the same "Error response from daemon"
  // text and is still Unknown. Messages without either text fall to Unknown as well, the cautious
  // choice.
  const Case cases[] = {
      {"Docker command failed with exit status: 125: Error response from daemon: invalid mount config for type "
       "\"bind\": bind source path does not exist: /data\n",
       Creation::Refused},
      {"Docker command failed with exit status: 1: Cannot connect to the Docker daemon at unix:///x.sock. Is the "
       "docker daemon running?\n",
       Creation::Undelivered},
      // The daemon may be making it still.
      {"Docker command failed with exit status: 1: context deadline exceeded\n", Creation::Unknown},
      {"Docker command failed with exit status: 1", Creation::Unknown},
      {"target operation deadline exceeded", Creation::Unknown},
      {"Docker setup cancelled", Creation::Unknown},
      // Killed, whatever it had printed: not docker's own end.
      {"Docker command failed with signal: 9 (SIGKILL): Error response from daemon: x\n", Creation::Unknown},
      {"Docker create did not return a full container ID", Creation::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(creation_outcome(c.failure), c.outcome);
  }
}

TEST_F(StandInOwner, CreatedContainerIsRetiredAndConfirmed) {
  // The "upper" round has docker print an ID of capital letters. The guard must accept it and keep
  // it as printed, not lowered, since the later commands use it.
  for (const char* create : {"ok", "upper"}) {
    SCOPED_TRACE(create);
    // Without this the second round would also see the four commands of the first and the
    // comparisons below would fail.
    std::filesystem::remove(dir_.path() + "/log");
    scenario(create, "ok", "ok");
    ContainerGuard guard(session(), "tarvick-x");
    ASSERT_TRUE(guard.create_container(handle(), false));
    const std::string id = std::string(create) == "upper" ? std::string(64, 'A') : kId;
    EXPECT_EQ(guard.id(), id);
    env_.set("STANDIN_ID", id);
    auto retired = guard.retire_container();
    // The streamed text is evaluated just when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(retired) << retired.error().message();
    // The confirming listing includes stopped containers, prints full IDs and filters by the
    // created ID rather than by name.
    EXPECT_EQ(log().back(), "container ls --all --quiet --no-trunc --filter id=" + id);
    EXPECT_EQ(verbs(),
              (std::vector<std::string>{"container create", "container stop", "container rm", "container ls"}));
    // A second retirement runs nothing.
    EXPECT_TRUE(guard.retire_container());
    // Still the four commands of the first retirement: create, stop, rm and ls.
    EXPECT_EQ(log().size(), 4u);
    env_.set("STANDIN_ID", kId);
  }
}

// One row of the retirement table. The create, stop and rm words are passed to scenario() as they
// stand.
struct RetirementCase {
  const char* name;
  const char* create;
  const char* stop;
  const char* rm;
  std::string create_error;  // empty: created
  // The commands of creation and retirement together, in the order they ran.
  std::vector<std::string> commands;
  std::string retire_error;  // empty: confirmed
  bool container_left;
};

TEST_F(StandInOwner, RetirementTable) {
  // The guard has no ID to name when creation failed, so the message says so in its place. Rows
  // whose creation succeeded use the second prefix, with kId.
  const std::string unconfirmed_without_id =
      "Docker container 'tarvick-x' (creation ID unavailable) retirement is unconfirmed: ";
  const std::string unconfirmed_with_id = "Docker container 'tarvick-x' (" + kId + ") retirement is unconfirmed: ";
  // The rows with five commands show adoption: creation gave no usable ID, so a first listing
  // finds the container by label, then stop, rm and a second listing follow as usual. Adoption
  // needs exactly one match. With two, neither is removed and the error names the clash.
  const std::vector<RetirementCase> cases = {
      // The daemon answered with an error: the empty listing confirms it.
      {"creation refused by the daemon",
       "fail-before",
       "ok",
       "ok",
       "Docker command failed with exit status: 1: Error response from daemon: no space left\n",
       {"container create", "container ls"},
       "",
       false},
      // Nothing reached the daemon: there is nothing to list.
      {"creation never reaches the daemon",
       "unreachable",
       "ok",
       "ok",
       "Docker command failed with exit status: 1: Cannot connect to the Docker daemon at unix:///standin.sock. Is "
       "the docker daemon running?\n",
       {"container create"},
       "",
       false},
      // docker gave up without the daemon's answer: the daemon may still make
      // the container, which an empty listing cannot rule out.
      {"creation fails without an answer before the container exists",
       "fail-unanswered",
       "ok",
       "ok",
       "Docker command failed with exit status: 1: error during connect: Post "
       "\"http://%2Fstandin.sock/containers/create\": EOF\n",
       {"container create", "container ls"},
       unconfirmed_without_id +
           "container creation returned no identity; an empty listing cannot confirm retirement of an unacknowledged "
           "creation",
       false},
      {"creation fails after the container exists: adopted by label and removed",
       "fail-after",
       "ok",
       "ok",
       "Docker command failed with exit status: 1: context deadline exceeded\n",
       {"container create", "container ls", "container stop", "container rm", "container ls"},
       "",
       false},
      {"a bad container ID: adopted by label",
       "bad-id",
       "ok",
       "ok",
       "Docker create did not return a full container ID",
       {"container create", "container ls", "container stop", "container rm", "container ls"},
       "",
       false},
      {"two containers carry the label",
       "two",
       "ok",
       "ok",
       "Docker command failed with exit status: 1",
       {"container create", "container ls"},
       unconfirmed_without_id + "multiple containers have the ownership token",
       true},
      {"removal fails and the container stays",
       "ok",
       "ok",
       "fail-kept",
       "",
       {"container create", "container stop", "container rm", "container ls"},
       unconfirmed_with_id +
           "container remains after removal: Docker command failed with exit status: 1: Error "
           "response from daemon: removal of container " +
           kId + " is already in progress\n",
       true},
      // Only the listing proves the container gone, not the removal's word.
      {"removal succeeds but the container stays listed",
       "ok",
       "ok",
       "ok-kept",
       "",
       {"container create", "container stop", "container rm", "container ls"},
       unconfirmed_with_id + "container remains after removal: ",
       true},
      {"removal fails but the listing is empty",
       "ok",
       "ok",
       "fail-gone",
       "",
       {"container create", "container stop", "container rm", "container ls"},
       "",
       false},
      {"a failed stop does not prevent the removal",
       "ok",
       "fail",
       "ok",
       "",
       {"container create", "container stop", "container rm", "container ls"},
       "",
       false},
  };
  for (const RetirementCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() + "/log");
    // Some rows leave a container behind, such as the one with two labels, and it would distort
    // the listings of the next row.
    std::filesystem::remove_all(dir_.path() + "/containers");
    scenario(c.create, c.stop, c.rm);
    ContainerGuard guard(session(), "tarvick-x");
    auto created = guard.create_container(handle(), false);
    if (c.create_error.empty()) {
      EXPECT_TRUE(created) << created.error().message();
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message(), c.create_error);
      // A failed creation leaves the guard without an ID, even in rows where retirement goes on to
      // find the container by label.
      EXPECT_EQ(guard.id(), std::nullopt);
    }
    auto retired = guard.retire_container();
    // Compared before the result is examined, because the fatal assertion below would otherwise
    // end the test without showing which commands ran.
    EXPECT_EQ(verbs(), c.commands);
    if (c.retire_error.empty()) {
      EXPECT_TRUE(retired) << retired.error().message();
    } else {
      ASSERT_FALSE(retired);
      EXPECT_EQ(retired.error().message(), c.retire_error);
    }
    EXPECT_EQ(container_exists(kId), c.container_left);
    // True after an unconfirmed retirement too. It tells that retirement has been carried out, not
    // that the container is gone.
    EXPECT_TRUE(guard.retired());
  }
}

TEST_F(StandInOwner, SlowSuccessfulRemovalAndHungStopFitTheRetirementBudget) {
  // The worst a retirement with an acknowledged creation meets here: a stop
  // that never ends (killed at its deadline) and a removal that takes most
  // of its own. It must still be confirmed, within the budget that whoever
  // waits for the owner allows.
  scenario("ok", "hang", "slow");
  ContainerGuard guard(session(), "tarvick-x");
  ASSERT_TRUE(guard.create_container(handle(), false));
  // The clock starts after creation, so the time taken covers retirement alone.
  const auto started = std::chrono::steady_clock::now();
  auto retired = guard.retire_container();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(retired) << retired.error().message();
  EXPECT_FALSE(container_exists(kId));
  EXPECT_LT(took, kRetirementWorstCase);
  // The lower bound keeps the test honest: if the stop returned early, the upper bound above would
  // pass without the slow path having been tried.
  EXPECT_GE(took, kRetirementStepDeadline) << "the hung stop should have run to its deadline";
}

TEST_F(StandInOwner, GuardRetiresWhenReleasedUnlessAlreadyRetired) {
  {
    // The inner block ends the guard's life without a call to retire_container, so the commands
    // checked after it come from the destructor.
    ContainerGuard guard(session(), "tarvick-x");
    ASSERT_TRUE(guard.create_container(handle(), true));
    EXPECT_TRUE(container_exists(kId));
  }
  EXPECT_FALSE(container_exists(kId));
  EXPECT_EQ(verbs(), (std::vector<std::string>{"container create", "container stop", "container rm", "container ls"}));
  // docker-probe has 12 characters, so this compares the last word of the logged create command,
  // which the probe flag chose.
  EXPECT_EQ(log().front().substr(log().front().size() - 12), "docker-probe");
}

TEST_F(StandInOwner, AnOwnerCancelledBeforeItsCreationMadeNothingAndRetiresAtOnce) {
  // Its input closed or a signal came before `docker create` ran: no
  // listing is needed to know that no container exists.
  scenario("ok", "ok", "ok");
  ContainerGuard guard(session(), "tarvick-x");
  process::CancellationPipe cancelled = handle();
  // Cancelled before the guard is asked to create, so the cancellation is already there to be seen
  // when creation begins.
  process::cancel_pipe(cancelled);
  auto created = guard.create_container(cancelled, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Docker setup cancelled");
  auto retired = guard.retire_container();
  EXPECT_TRUE(retired) << retired.error().message();
  EXPECT_TRUE(guard.retired());
  // Not even a listing ran. Compare the table's unanswered creation, which needs one and still
  // cannot be confirmed.
  EXPECT_EQ(verbs(), std::vector<std::string>{});
}

TEST_F(StandInOwner, TransportStartsTheContainerAttached) {
  ContainerGuard guard(session(), "tarvick-x");
  ASSERT_TRUE(guard.create_container(handle(), false));
  auto command = guard.transport_command();
  // The command is built here and not run. It names the container by the ID that creation
  // returned, so it must be asked for after a successful create_container.
  EXPECT_EQ(command.args, (std::vector<std::string>{"--host", "unix:///d.sock", "container", "start", "--attach",
                                                    "--interactive", "--", kId}));
}

}  // namespace
}  // namespace tarvick::docker_owner
