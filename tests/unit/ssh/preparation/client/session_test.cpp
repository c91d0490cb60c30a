// Opening the preparation session through a stand-in `ssh` first on PATH:
// the discovery comes back, shutdown ends the session and reaps `ssh`, and a
// host that never answers or greets wrongly fails start-up and breaks the
// session.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_directory.hpp"
#include "settings/target/validate.hpp"
#include "ssh/preparation/client/session.hpp"

namespace {

using namespace tarvick;
using namespace tarvick::ssh::preparation;
using namespace tarvick::ssh::preparation::client;

/// `ssh` on PATH is the fake host for the life of the fixture.
class FakeSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(TARVICK_FAKE_SSH, std::filesystem::path(bin_.path()) / "ssh");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (std::string(bin_.path()) + ":" + saved_path_).c_str(), 1);
    pid_file_ = std::string(bin_.path()) + "/pid";
    ::setenv("FAKE_SSH_PID_FILE", pid_file_.c_str(), 1);
    session_.target.transport = settings::target::SshTransport{"fake-host"};
    session_.target.workspace = "/srv/work";
    session_.target.command = std::vector<std::string>{"/opt/tarvick"};
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("FAKE_SSH_MODE");
  }

  /// The fake's pid, which must name no process any more: killed or exited,
  /// and reaped by the client.
  void expect_ssh_reaped() {
    std::ifstream in(pid_file_);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << "the fake ssh never started";
    EXPECT_EQ(::kill(pid, 0), -1) << "ssh " << pid << " still exists (running or unreaped)";
    EXPECT_EQ(errno, ESRCH);
  }

  testing_support::ScratchDirectory bin_;
  std::string saved_path_;
  std::string pid_file_;
  ssh::target::SshSession session_;
  std::vector<SharedOperationControl> sunk_;
  ControlSink sink_ = [this](SharedOperationControl control) -> Result<void> {
    sunk_.push_back(std::move(control));
    return {};
  };
};

TEST_F(FakeSsh, TheDiscoveryComesBackAndShutdownReapsSsh) {
  Selections selections{std::nullopt, "/usr/bin/python3"};
  auto opened = start_session(session_, selections, sink_);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->discovery, (Discovery{true, {"/opt/R", "/usr/bin/python3"}}));
  ASSERT_EQ(sunk_.size(), 1u) << "the discovery's control goes to the start-up's sink";
  EXPECT_TRUE(sunk_[0]->was_stopped()) << "settled by the confirmed discovery";
  // A request after the discovery reaches the host and completes.
  ControlSlot slot;
  EXPECT_TRUE(request_duckdb(
      *opened->client, operation::Bootstrap{}, [](const SharedOperationControl&) { return Result<void>(); }, slot));
  ASSERT_TRUE(shutdown_task(opened->client));
  expect_ssh_reaped();
  EXPECT_TRUE(ssh::target::command_line(session_, "ssh-launch"))
      << "a clean end leaves the session usable";
}

TEST_F(FakeSsh, AHostOfAnotherBuildBreaksTheSession) {
  ::setenv("FAKE_SSH_MODE", "old-build", 1);
  auto opened = start_session(session_, Selections{}, sink_);
  ASSERT_FALSE(opened);
  // The host answered: its side had begun, so the unconfirmed retirement is
  // noted after the explanation.
  EXPECT_EQ(opened.error().message(),
            "the SSH preparation session on 'fake-host' ended before it was ready (ssh exited with status 1)\n"
            "what it started on 'fake-host' may still run there: nothing confirmed that it ended\n"
            "SSH preparation retirement is unconfirmed: incompatible SSH preparation protocol or Tarvick build");
  auto command = ssh::target::command_line(session_, "ssh-prepare");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(),
            "SSH preparation retirement is unconfirmed; this session cannot prepare or start a replacement: "
            "incompatible SSH preparation protocol or Tarvick build");
  // A second start is refused before any `ssh` runs.
  std::filesystem::remove(pid_file_);
  auto again = start_session(session_, Selections{}, sink_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), command.error().message());
  EXPECT_FALSE(std::filesystem::exists(pid_file_)) << "ssh was started for a broken session";
}

TEST_F(FakeSsh, ARefusingSinkEndsTheSessionWithItsMessage) {
  ControlSink refuse = [](SharedOperationControl) -> Result<void> {
    return fail("server startup cancelled because MCP input closed");
  };
  auto opened = start_session(session_, Selections{}, refuse);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "server startup cancelled because MCP input closed");
}

TEST_F(FakeSsh, AnSshThatNeverAnswersFailsAfterThirtySecondsAndIsKilledAndReaped) {
  ::setenv("FAKE_SSH_MODE", "silent", 1);
  auto started = std::chrono::steady_clock::now();
  auto opened = start_session(session_, Selections{}, sink_);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened);
  // The failure waits for the killed `ssh` to be reaped, to say how it ended.
  EXPECT_EQ(opened.error().message(),
            "the SSH preparation session on 'fake-host' ended before it was ready (ssh was killed by signal 9)\n"
            "what it started on 'fake-host' may still run there: nothing confirmed that it ended\n"
            "SSH preparation retirement is unconfirmed: SSH preparation setup or retirement deadline exceeded");
  EXPECT_GE(waited, std::chrono::seconds(30) + kSshExitTimeout);
  // The owner thread waits up to 6 s for `ssh` to exit and then kills it;
  // give it that and a margin before looking.
  auto settled = std::chrono::steady_clock::now() + kSshExitTimeout + std::chrono::seconds(10);
  std::ifstream in(pid_file_);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < settled) {
    // Nothing to wake on from here but time: the client reaps on its own thread.
    ::usleep(100000);
  }
  expect_ssh_reaped();
}

}  // namespace
