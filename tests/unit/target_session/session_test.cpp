/*
 * Checks how a container session becomes a launch plan, how the end of that launch is confirmed,
 * and how a session describes itself. Plans come from build_launch_command, mostly through
 * plan_of, and request_of decodes a plan's length-prefixed first frame back into the owner request
 * so its fields can be compared. A plan's record and retirement flag then go to
 * confirm_retirement. A failure there is remembered by the session and makes later builds refuse,
 * so a test that needs several plans has to build them before it reports the first unconfirmed
 * one.
 */
#include "target_session/session.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "docker_owner/container.hpp"
#include "docker_sandbox_owner/microvm.hpp"
#include "fake_owner.hpp"

namespace tarvick::target_session {
namespace {

using target_kind::kDocker;
using target_kind::kDockerSandbox;
using testing::docker_session;

// The middle of the texts for both container kinds: the kind and the container's name go before
// it, the consequence for the session after it.
const std::string kUnconfirmed = "target retirement is unconfirmed (transport exit is not a cleanup barrier)";

/// The owner request a plan's first frame carries.
owner_contract::Request<docker_target::Captured> request_of(const LaunchPlan& plan) {
  const std::string& frame = plan.target->first_frame;
  // GoogleTest's ASSERT_ macros return without a value, so a helper that returns a request has to
  // use EXPECT_.
  EXPECT_GE(frame.size(), 4u);
  // The prefix is big-endian. Each char goes through uint8_t first, because where char is signed a
  // byte of 0x80 or more would widen with its high bits set and spoil the sum. Bytes 00 00 01 2C
  // give 256 + 44 = 300, for a frame of 304 bytes.
  const std::uint32_t length = (std::uint32_t(std::uint8_t(frame[0])) << 24) |
                               (std::uint32_t(std::uint8_t(frame[1])) << 16) |
                               (std::uint32_t(std::uint8_t(frame[2])) << 8) | std::uint32_t(std::uint8_t(frame[3]));
  // The prefix counts the payload but not its own four bytes. Equality also means that nothing may
  // follow the request, so a frame with a repository ledger behind it must be trimmed before it
  // comes here.
  EXPECT_EQ(length + 4, frame.size());
  auto request = testing_support::decode_owner_request<docker_target::Captured>(frame.substr(4));
  EXPECT_TRUE(request) << (request ? "" : request.error().message());
  return std::move(*request);
}

// Builds a plan without a repository ledger and with a policy of one member, which the request
// test looks for in the decoded bootstrap.
LaunchPlan plan_of(const ContainerSession& session, bool no_sandbox = false, bool probe = false) {
  json::Object policy;
  policy.push_back(json::Member{json::String::owned("allow_network"), json::Value(true)});
  auto plan =
      build_launch_command(TargetSession{session}, policy, no_sandbox, std::nullopt, std::nullopt, false, probe);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
  return std::move(*plan);
}

// Only for plans of container sessions: std::get throws when the record holds another alternative.
// The reference points into the plan's target, so it must not be used after that is gone.
const ContainerRetirementRecord& container_record(const LaunchPlan& plan) {
  return std::get<ContainerRetirementRecord>(plan.target->record);
}

TEST(LaunchPlan, CarriesTheOwnerRequestForTheSessionWithoutAnEnvironment) {
  struct Case {
    const target_kind::TargetKind* kind;
    const char* subcommand;
    settings::target::Provider provider;
    bool no_sandbox;
    bool probe;
  };
  // The container kind decides both the subcommand and the provider. The second row turns on
  // no_sandbox and probe, which must reach the request as given.
  for (const Case& c :
       {Case{&kDocker, "docker-owner", settings::target::Provider::Native, false, false},
        Case{&kDocker, "docker-owner", settings::target::Provider::Native, true, true},
        Case{&kDockerSandbox, "docker-sandbox-owner", settings::target::Provider::Compute, false, false}}) {
    SCOPED_TRACE(c.subcommand);
    ContainerSession session = docker_session("/opt/tarvick/bin/tarvick");
    // Only the kind is swapped. The captured data stays that of the Docker fixture, which is why
    // the sandbox row can also be decoded as docker_target::Captured.
    session.container_kind = c.kind;
    LaunchPlan plan = plan_of(session, c.no_sandbox, c.probe);
    EXPECT_EQ(plan.command.program, "/opt/tarvick/bin/tarvick");
    EXPECT_EQ(plan.command.args, std::vector<std::string>{c.subcommand});
    owner_contract::Request<docker_target::Captured> request = request_of(plan);
    EXPECT_EQ(request.session, testing::docker_captured());
    EXPECT_EQ(request.probe, c.probe);
    // The owner must create the container under the name kept in the retirement record, since that
    // name is what an unconfirmed retirement reports.
    EXPECT_EQ(request.name, container_record(plan).name);
    const launch_protocol::Bootstrap& bootstrap = request.bootstrap;
    EXPECT_EQ(bootstrap.version, 4u);
    EXPECT_EQ(bootstrap.build, "0.0.4");
    EXPECT_EQ(bootstrap.workspace, "/work");
    ASSERT_EQ(bootstrap.policy.size(), 1u);
    EXPECT_EQ(bootstrap.policy[0].key.view(), "allow_network");
    EXPECT_EQ(bootstrap.writable_roots, std::vector<std::string>{"/scratch"});
    EXPECT_EQ(bootstrap.no_sandbox, c.no_sandbox);
    EXPECT_EQ(bootstrap.provider, c.provider);
    EXPECT_FALSE(bootstrap.environment.has_value());
    // A new plan starts unconfirmed, so a launch that never reports counts as a failed retirement.
    EXPECT_FALSE(plan.target->retirement->confirmed());
  }
}

// The server's repository ledger follows the owner request (which the owner
// passes on as the launcher's input) only where the launcher runs the
// native sandbox for a worker; the plan then keeps where its report lands.
TEST(LaunchPlan, HandsTheRepositoryLedgerOnlyToANativelySandboxedWorkerStart) {
  struct Case {
    const char* name;
    const target_kind::TargetKind* kind;
    bool no_sandbox;
    bool probe;
    bool handed;
  };
  const std::string ledger = R"({"known":true})";
  // The first row meets every condition for the ledger. Each other row changes just one of them:
  // the sandbox, the probe or the container kind.
  for (const Case& c :
       {Case{"sandboxed", &kDocker, false, false, true}, Case{"no_sandbox", &kDocker, true, false, false},
        Case{"probe", &kDocker, false, true, false}, Case{"compute", &kDockerSandbox, false, false, false}}) {
    SCOPED_TRACE(c.name);
    ContainerSession session = docker_session("/opt/tarvick/bin/tarvick");
    session.container_kind = c.kind;
    auto plan = build_launch_command(TargetSession{session}, {}, c.no_sandbox, std::nullopt, std::nullopt, false,
                                     c.probe, ledger);
    ASSERT_TRUE(plan) << plan.error().message();
    std::string frame = plan->target->first_frame;
    EXPECT_EQ(plan->target->repository_ledger != nullptr, c.handed);
    if (c.handed) {
      ASSERT_TRUE(frame.ends_with(ledger));
      // The ledger lies behind the bytes that the length prefix counts, so cutting it off leaves a
      // frame that passes the length check in request_of.
      frame.resize(frame.size() - ledger.size());
    }
    plan->target->first_frame = frame;
    owner_contract::Request<docker_target::Captured> request = request_of(*plan);
    // The bootstrap announces the ledger's length so the reader knows how much follows: 14 bytes
    // for this text, and no value at all when none is handed over.
    EXPECT_EQ(request.bootstrap.repository_ledger,
              c.handed ? std::optional<std::uint64_t>(ledger.size()) : std::nullopt);
  }
}

TEST(LaunchPlan, EachPlanOwnsANewNameAndANewRetirement) {
  ContainerSession session = docker_session();
  // regex_match has to match the whole name: the prefix and exactly 32 lowercase hexadecimal
  // digits.
  const std::regex name("tarvick-[0-9a-f]{32}");
  std::set<std::string> names;
  std::set<const launch_protocol::TargetRetirement*> flags;
  // Keeps every plan alive until the end. If one were freed, its flag's address could be used
  // again for a later plan, and the set of pointers would come out too small.
  std::vector<LaunchPlan> plans;
  for (int i = 0; i < 8; ++i) {
    plans.push_back(plan_of(session));
    const std::string& owned = container_record(plans.back()).name;
    EXPECT_TRUE(std::regex_match(owned, name)) << owned;
    names.insert(owned);
    flags.insert(plans.back().target->retirement.get());
    // Every plan reports to the one state of its session.
    EXPECT_EQ(container_record(plans.back()).compute_state, session.compute_state);
  }
  // Sets drop duplicates, so eight entries from eight plans mean that no name and no flag was
  // shared.
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(flags.size(), 8u);
}

TEST(RetirementConfirmation, ConfirmedRetirementLeavesTheSessionUsable) {
  ContainerSession session = docker_session();
  LaunchPlan plan = plan_of(session);
  // Stands in for the owner's report that its container is gone.
  plan.target->retirement->store(true);
  EXPECT_TRUE(confirm_retirement(plan.target->record, *plan.target->retirement));
  EXPECT_TRUE(build_launch_command(TargetSession{session}, {}, false, std::nullopt, std::nullopt, false, false));
}

TEST(RetirementConfirmation, FirstUnconfirmedTextBreaksTheSessionForGood) {
  ContainerSession session = docker_session();
  // All three plans are built up front, because the session refuses to build another once the
  // first confirmation has failed.
  LaunchPlan first = plan_of(session);
  LaunchPlan second = plan_of(session);
  LaunchPlan third = plan_of(session);
  // A report that said "not confirmed" counts like no report at all.
  second.target->retirement->store(false);

  // The full text for one plan. The container's name in it shows which plan a message came from.
  auto expected = [](const LaunchPlan& plan) {
    return "Docker container '" + container_record(plan).name + "': " + kUnconfirmed +
           "; this session cannot start a replacement";
  };
  auto one = confirm_retirement(first.target->record, *first.target->retirement);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), expected(first));
  auto two = confirm_retirement(second.target->record, *second.target->retirement);
  ASSERT_FALSE(two);
  // A plan that fails later still reports its own container, although the session already keeps
  // the first text.
  EXPECT_EQ(two.error().message(), expected(second));

  // A later confirmed retirement does not repair the session.
  third.target->retirement->store(true);
  EXPECT_TRUE(confirm_retirement(third.target->record, *third.target->retirement));

  // Both attempts must give the first plan's text: later outcomes do not replace it, and being
  // refused once does not clear it.
  for (int i = 0; i < 2; ++i) {
    auto refused = build_launch_command(TargetSession{session}, {}, false, std::nullopt, std::nullopt, false, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), expected(first));
  }
}

TEST(RetirementConfirmation, MicroVmsAreNamedInTheirOwnWords) {
  ContainerSession session = docker_session();
  // The kind alone changes the wording, from "Docker container" to "Docker Sandbox microVM".
  session.container_kind = &kDockerSandbox;
  LaunchPlan plan = plan_of(session);
  auto refused = confirm_retirement(plan.target->record, *plan.target->retirement);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Docker Sandbox microVM '" + container_record(plan).name + "': " + kUnconfirmed +
                                           "; this session cannot start a replacement");
}

// A Docker owner asked to retire needs up to its worst case to remove its
// container and report; a shorter wait counted a slow but successful removal
// as unconfirmed, and broke the target for the rest of the server process.
TEST(LaunchKind, DockerRetirementWaitCoversTheOwnersWorstCase) {
  LaunchPlan docker_plan = plan_of(docker_session());
  const target_kind::TargetKind& docker = launch_kind(docker_plan.target->record);
  EXPECT_EQ(docker.label, "Docker");
  EXPECT_TRUE(docker.records_generations);
  EXPECT_GE(docker.retirement_wait, docker_owner::kOwnerExitWorstCase);
  // Six seconds is the wait of the SSH kind, and the Docker wait has to be strictly longer.
  EXPECT_GT(docker.retirement_wait, std::chrono::seconds(6));

  ContainerSession sandbox_session = docker_session();
  sandbox_session.container_kind = &kDockerSandbox;
  // The plan is a temporary that ends with this statement, so the checks below rely on launch_kind
  // returning a kind that outlives the record.
  const target_kind::TargetKind& sandbox = launch_kind(plan_of(sandbox_session).target->record);
  EXPECT_EQ(sandbox.label, "Docker Sandbox");
  EXPECT_EQ(sandbox.retirement_wait, std::chrono::seconds(20));
}

TEST(LaunchPlan, DockerSandboxPlanCarriesTheSandboxRequestUnderTheComputeProvider) {
  ContainerSession session = testing::sandbox_session("/opt/tarvick/bin/tarvick");
  LaunchPlan plan = plan_of(session, false, true);
  EXPECT_EQ(plan.command.args, std::vector<std::string>{"docker-sandbox-owner"});
  // request_of decodes Docker's captured data, so this request is decoded here with the sandbox's
  // own type, after skipping the four length bytes.
  auto request = testing_support::decode_owner_request<docker_sandbox::Captured>(plan.target->first_frame.substr(4));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->session, testing::sandbox_captured());
  EXPECT_EQ(request->name, container_record(plan).name);
  EXPECT_TRUE(std::regex_match(request->name, std::regex("tarvick-[0-9a-f]{32}"))) << request->name;
  EXPECT_TRUE(request->probe);
  EXPECT_EQ(request->bootstrap.provider, settings::target::Provider::Compute);
  EXPECT_EQ(request->bootstrap.workspace, "/work");
  EXPECT_FALSE(request->bootstrap.environment.has_value());
  // Here the wait equals the owner's worst case, while for Docker it is only required not to be
  // shorter.
  EXPECT_EQ(launch_kind(plan.target->record).retirement_wait, docker_sandbox_owner::kOwnerExitWorstCase);
}

TEST(RuntimeDescription, DockerSandboxHasTheComputeProviderAndNoInnerRunner) {
  // Both values must give the same text: under the compute provider no_sandbox has no effect on
  // inner_native_runner, which stays false.
  for (bool no_sandbox : {false, true}) {
    auto described = describe_runtime(TargetSession{testing::sandbox_session()}, no_sandbox);
    ASSERT_TRUE(described) << described.error().message();
    EXPECT_EQ(json::to_string(json::Value(std::move(*described))),
              R"({"transport":{"kind":"local"},"workspace":"/work","compute":{"kind":"docker_sandbox",)"
              R"("template":"reg/repo@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
              R"("template_identity":"reg/repo@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
              R"("mounts":[{"source":"/work","target":"/work","access":"read_write"}],)"
              R"("cli_version":"sbx version: v0.42.1 build-7"},"provider":"compute","inner_native_runner":false})");
  }
  EXPECT_EQ(container_label(TargetSession{testing::sandbox_session()}),
            std::optional<std::string_view>("Docker Sandbox"));
}

TEST(RuntimeDescription, AddsProviderAndInnerRunnerAfterTheTargetsOwnKeys) {
  struct Case {
    bool no_sandbox;
    bool inner;
  };
  // With the native provider the inner runner is the opposite of no_sandbox.
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    auto described = describe_runtime(TargetSession{docker_session()}, c.no_sandbox);
    ASSERT_TRUE(described) << described.error().message();
    std::vector<std::string> keys;
    for (const json::Member& member : *described) keys.emplace_back(member.key.view());
    // The vector comparison also fixes the order of the keys, so a key added or moved in the
    // description fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"transport", "workspace", "compute", "provider", "inner_native_runner"}));
    EXPECT_EQ(json::find_member(*described, "provider")->as_string(), "native");
    EXPECT_EQ(json::find_member(*described, "inner_native_runner")->as_bool(), c.inner);
  }
  EXPECT_EQ(container_label(TargetSession{docker_session()}), std::optional<std::string_view>("Docker"));
}

}  // namespace
}  // namespace tarvick::target_session
