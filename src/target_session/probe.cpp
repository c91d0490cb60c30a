// The runtime probe of a container target.

#include "target_session/probe.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "docker_owner/orphans.hpp"
#include "docker_sandbox/target.hpp"
#include "docker_target/resolve.hpp"
#include "launch_protocol/stream_reader.hpp"

namespace tarvick::target_session {

Result<void> LaunchCancel::cancel() {
  target_launch::process::cancel(pipe_);
  return {};
}

Result<bool> LaunchCancel::interrupt() {
  target_launch::process::cancel(pipe_);
  return true;
}

StopReason LaunchCancel::stop_reason() const {
  // A check that fails cannot tell; the probe counts as stopped then.
  return target_launch::process::check_cancelled(pipe_) ? StopReason::NotStopped : StopReason::Cancelled;
}

namespace {

const ContainerKind& kind_of(const settings::Target& target) {
  if (std::holds_alternative<settings::Docker>(target.compute)) return kDocker;
  if (std::holds_alternative<settings::DockerSandbox>(target.compute)) return kDockerSandbox;
  throw InvariantViolation("internal error: entered unreachable code: host compute has its own runtime discovery");
}

/// The prepared target of the kind.
Result<Captured> prepare(const ContainerKind& kind, const settings::Target& target,
                         const target_launch::CancellationPipe& cancellation) {
  if (&kind == &kDockerSandbox) {
    Result<docker_sandbox::Captured> checked = docker_sandbox::check_sbx_version(target, cancellation);
    if (!checked) return std::unexpected(checked.error());
    return Captured{std::move(*checked)};
  }
  Result<docker::Captured> captured = docker::resolve_target(target, cancellation);
  if (!captured) return std::unexpected(captured.error());
  // Owners killed with an earlier server left their containers behind. The
  // sweep is a courtesy to the daemon: whatever it cannot do leaves this
  // session as sound as it would be without it.
  (void)docker::owner::remove_orphaned_containers(captured->endpoint, cancellation);
  return Captured{std::move(*captured)};
}

/// The policy the probe's runtime starts under: the server's own
/// `TARVICK_LANGUAGES`, when set, joins its environment, so that the image
/// is checked for the packages of exactly the languages this server offers.
json::Object probe_policy(const json::Object& policy) {
  const char* languages = std::getenv("TARVICK_LANGUAGES");
  if (languages == nullptr) return policy;
  json::Object copy = policy;
  json::Value* environment = nullptr;
  for (json::Member& member : copy) {
    if (member.key.view() == "environment") environment = &member.value;
  }
  if (environment == nullptr) {
    copy.push_back(json::Member{json::String::owned("environment"), json::Value(json::Object{})});
    environment = &copy.back().value;
  } else if (environment->is(json::Kind::Null)) {
    *environment = json::Value(json::Object{});
  }
  // A malformed section is left as it is: the launcher refuses it with its
  // reader's text.
  if (!environment->is(json::Kind::Object)) return copy;
  json::Object& variables = environment->as_object();
  std::erase_if(variables, [](const json::Member& member) { return member.key.view() == "TARVICK_LANGUAGES"; });
  variables.push_back(json::Member{json::String::owned("TARVICK_LANGUAGES"), json::Value::string(languages)});
  return copy;
}

}  // namespace

Result<void> probe_prepared(const ContainerSession& session, const json::Object& policy, bool no_sandbox,
                            const target_launch::CancellationPipe& cancellation) {
  const ContainerKind& kind = *session.container_kind;
  Result<LaunchPlan> plan =
      build_launch_command(TargetSession{session}, probe_policy(policy), no_sandbox, std::nullopt, std::nullopt, true);
  if (!plan) return std::unexpected(plan.error());
  const SteadyTime deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  Result<std::string> output = target_launch::process::run_cli(
      std::move(plan->command), cancellation, deadline, kind.probe_output,
      target_launch::process::SetupInput{std::move(plan->first_frame), kind.probe_input_grace});
  if (!output) return std::unexpected(output.error());

  target_launch::LaunchStreamReader reader(std::make_unique<target_launch::MemorySource>(std::move(*output)),
                                           std::string(kind.label), plan->retirement);
  bool runtime_output = false;
  char buffer[8192];
  for (;;) {
    IoResult<std::size_t> got = reader.read(buffer, sizeof buffer);
    if (!got) {
      if (got.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(got.error().message());
    }
    if (*got == 0) break;
    runtime_output = true;
  }
  if (Result<void> retired = target_launch::check_retirement(*plan->retirement); !retired) return retired;
  if (runtime_output) return fail(fmt::format("unexpected {} runtime probe output", kind.label));
  return {};
}

Result<ContainerSession> probe_runtime(const settings::Target& target, const std::vector<std::string>& writable_roots,
                                       const json::Object& policy, bool no_sandbox, const ControlSink& sink) {
  const ContainerKind& kind = kind_of(target);
  Result<target_launch::CancellationPipe> cancellation = target_launch::new_cancellation_pipe(kind.label);
  if (!cancellation) return std::unexpected(cancellation.error());
  if (Result<void> handed = sink(std::make_shared<LaunchCancel>(*cancellation)); !handed) {
    return std::unexpected(handed.error());
  }
  auto state = std::make_shared<ComputeSessionState>();
  Result<Captured> captured = prepare(kind, target, *cancellation);
  if (!captured) return std::unexpected(captured.error());
  ContainerSession session{&kind, std::move(*captured), writable_roots, std::move(state), {}};
  if (Result<void> probed = probe_prepared(session, policy, no_sandbox, *cancellation); !probed) {
    return std::unexpected(probed.error());
  }
  return session;
}

}  // namespace tarvick::target_session
