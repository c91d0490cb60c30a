// The SSH alternative of the target session: `ssh` running `ssh-launch`
// with the SSH bootstrap first, its kind, its description, and a retirement
// that, unconfirmed, leaves no later plan able to reach the host.

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "target_session/session.hpp"

namespace tarvick::target_session {
namespace {

// Builds a session by hand, without contacting a host. The SshSession sits behind a shared
// pointer, so copies of the returned value refer to the same one.
SshTargetSession ssh_session() {
  auto session = std::make_shared<ssh::target::SshSession>();
  session->target.transport = settings::target::SshTransport{"build-box"};
  session->target.workspace = "/srv/work";
  // The apostrophe in the path is there to exercise the quoting of the remote command.
  session->target.command = std::vector<std::string>{"/opt/it's/tarvick"};
  session->discovery = launch_protocol::Discovery{true, {"/usr/lib/R", std::nullopt}};
  return SshTargetSession{std::move(session)};
}

TEST(SshTargetSession, APlanIsSshRunningSshLaunchWithTheBootstrapFirst) {
  // Kept beside the TargetSession so that the expected bootstrap can be encoded from the same
  // SshSession the plan was built from.
  SshTargetSession ssh = ssh_session();
  TargetSession session{ssh};
  json::Object policy;
  auto plan = build_launch_command(session, policy, true, std::nullopt, std::nullopt, true, false);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->command.program, "ssh");
  ASSERT_FALSE(plan->command.args.empty());
  // The remote shell splits its command line again, so each word is put in single quotes. An
  // apostrophe cannot stand inside them: the quote is closed, an escaped apostrophe added and the
  // quote reopened, which turns it's into 'it'\''s'.
  EXPECT_EQ(plan->command.args.back(), R"('/opt/it'\''s/tarvick' 'ssh-launch')");
  auto frame = ssh::target::encode_bootstrap(*ssh.session, policy, true, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(frame);
  // With no ledger to hand over, the first frame is the encoded bootstrap and nothing else.
  EXPECT_EQ(plan->target->first_frame, *frame);
  const target_kind::TargetKind& kind = launch_kind(plan->target->record);
  EXPECT_EQ(kind.label, "SSH");
  EXPECT_FALSE(kind.records_generations);
  EXPECT_EQ(kind.retirement_wait, std::chrono::seconds(6));
  EXPECT_TRUE(kind.ssh_client);
  // An SSH target has no container, so there is no label to give.
  EXPECT_FALSE(container_label(session).has_value());

  // An unconfirmed retirement: the SSH text, and no later plan.
  auto refused = confirm_retirement(plan->target->record, *plan->target->retirement);
  ASSERT_FALSE(refused);
  // This text does not name the host, but the refusal of the next plan does. A container session
  // instead repeats its first failure word for word.
  EXPECT_EQ(refused.error().message(), "remote retirement is unconfirmed (SSH exit is not a cleanup barrier)");
  auto later = build_launch_command(session, policy, true, std::nullopt, std::nullopt, true, false);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(),
            "SSH target 'build-box' retirement is unconfirmed; this session cannot start a replacement");
}

// A sandboxed start on the host is handed the server's repository ledger
// right after its bootstrap, which announces its length; a start without
// the sandbox is not.
TEST(SshTargetSession, ASandboxedStartCarriesTheRepositoryLedgerAfterItsBootstrap) {
  SshTargetSession ssh = ssh_session();
  TargetSession session{ssh};
  json::Object policy;
  const std::string ledger = R"({"repositories":[],"known":true})";
  for (bool no_sandbox : {false, true}) {
    SCOPED_TRACE(no_sandbox);
    auto plan = build_launch_command(session, policy, no_sandbox, std::nullopt, std::nullopt, true, false, ledger);
    ASSERT_TRUE(plan) << plan.error().message();
    // Encoded without a ledger, so it can only match the start without the sandbox. The other
    // bootstrap differs because it announces a length.
    auto bare = ssh::target::encode_bootstrap(*ssh.session, policy, no_sandbox, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(bare);
    const std::string& frame = plan->target->first_frame;
    // Skips the four length bytes and, for a sandboxed start, leaves off the ledger's 32 bytes at
    // the end, so that only the bootstrap is parsed.
    auto bootstrap = launch_protocol::read_bootstrap(
        std::string_view(frame).substr(4, frame.size() - 4 - (no_sandbox ? 0 : ledger.size())));
    ASSERT_TRUE(bootstrap) << bootstrap.error();
    if (no_sandbox) {
      // Comparing whole frames shows that nothing was appended and no length announced.
      EXPECT_EQ(frame, *bare);
      EXPECT_FALSE(bootstrap->repository_ledger.has_value());
      EXPECT_EQ(plan->target->repository_ledger, nullptr);
    } else {
      EXPECT_TRUE(frame.ends_with(ledger)) << frame;
      EXPECT_EQ(bootstrap->repository_ledger, ledger.size());
      EXPECT_NE(plan->target->repository_ledger, nullptr);
    }
  }
}

TEST(SshTargetSession, TheRuntimeDescriptionAddsTheProviderAndTheInnerRunner) {
  TargetSession session{ssh_session()};
  for (bool no_sandbox : {false, true}) {
    auto described = describe_runtime(session, no_sandbox);
    ASSERT_TRUE(described);
    // There is no compute key, unlike for container sessions. Only inner_native_runner depends on
    // no_sandbox, and it is the opposite of it.
    EXPECT_EQ(json::to_string(json::Value(std::move(*described))),
              std::string(R"({"transport":{"kind":"ssh","host":"build-box"},"workspace":"/srv/work",)") +
                  R"("provider":"native","inner_native_runner":)" + (no_sandbox ? "false" : "true") + "}");
  }
}

}  // namespace
}  // namespace tarvick::target_session
