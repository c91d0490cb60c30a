// The runtime probe of a container target.

#include "target_session/probe.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "docker_sandbox/target.hpp"
#include "docker_target/resolve.hpp"
#include "launch_protocol/stream_reader.hpp"
#include "owner_contract/orphaned_containers.hpp"

namespace tarvick::target_session {

Result<void> LaunchCancel::cancel() {
  process::cancel(pipe_);
  return {};
}

Result<bool> LaunchCancel::interrupt() {
  process::cancel(pipe_);
  return true;
}

StopReason LaunchCancel::stop_reason() const {
  // A check that fails cannot tell; the probe counts as stopped then.
  return process::check_cancelled(pipe_) ? StopReason::NotStopped : StopReason::Cancelled;
}

namespace {

const target_kind::TargetKind& container_kind_of(const settings::target::Target& target) {
  const target_kind::TargetKind& kind = kind_of(target);
  if (kind.id != target_kind::Id::Ssh) return kind;
  throw InvariantViolation("internal error: entered unreachable code: host compute has its own runtime discovery");
}

/// The prepared target of the kind.
Result<Captured> prepare(const target_kind::TargetKind& kind, const settings::target::Target& target,
                         const process::CancellationPipe& cancellation) {
  if (kind.id == target_kind::Id::DockerSandbox) {
    Result<docker_sandbox::Captured> checked = docker_sandbox::check_sbx_version(target, cancellation);
    if (!checked) return std::unexpected(checked.error());
    return Captured{std::move(*checked)};
  }
  Result<docker_target::Captured> captured = docker_target::resolve_target(target, cancellation);
  if (!captured) return std::unexpected(captured.error());
  // Owners killed with an earlier server left their containers behind. The
  // sweep is a courtesy to the daemon: whatever it cannot do leaves this
  // session as sound as it would be without it.
  (void)owner_contract::remove_orphaned_containers(captured->endpoint, cancellation);
  return Captured{std::move(*captured)};
}

/// The runner's lead before a docker command's own words.
constexpr std::string_view kCommandFailed = "Docker command failed with ";

/// Whether a line of docker's says nothing: blank, an empty listing, or a
/// pointer to `--help`.
bool says_nothing(std::string_view line) {
  line = utf8::trim_white_space(line);
  return line.empty() || line == "[]" || line.starts_with("See '") || line.starts_with("Run '");
}

/// A runner's failure text: its lead with the status ("Docker command
/// failed with exit status: N" or "... signal: N (NAME)"), and what docker
/// said after it.
struct RunnerText {
  std::string_view head;
  std::string_view said;
};

std::optional<RunnerText> runner_text(std::string_view text) {
  if (!text.starts_with(kCommandFailed)) return std::nullopt;
  const std::size_t status = text.find(": ", kCommandFailed.size());
  const std::size_t rest = status == std::string_view::npos ? status : text.find(": ", status + 2);
  if (rest == std::string_view::npos) return RunnerText{text, {}};
  return RunnerText{text.substr(0, rest), text.substr(rest + 2)};
}

/// docker's last words in a failure text: its last line that says
/// something, without the runner's lead.
std::string_view docker_words(std::string_view text) {
  const std::optional<RunnerText> runner = runner_text(text);
  std::string_view words;
  for (std::string_view line : lines_of(runner ? runner->said : text)) {
    if (!says_nothing(line)) words = utf8::trim_white_space(line);
  }
  return words;
}

/// The failure's own text after a lead that quoted docker's `words`: the
/// runner's lead alone when they are all docker said, so that they are
/// told once; otherwise the whole text.
std::string_view details(std::string_view own, std::string_view words) {
  const std::optional<RunnerText> runner = runner_text(own);
  if (!runner) return own;
  for (std::string_view line : lines_of(runner->said)) {
    if (!says_nothing(line) && utf8::trim_white_space(line) != words) return own;
  }
  return runner->head;
}

/// Whether docker's words are a build's report of a RUN step that failed:
/// the classic builder's "The command '...' returned a non-zero code: N",
/// BuildKit's "executor failed running [...]: exit code: N" and, from its
/// release 0.11, "process "..." did not complete successfully: exit code:
/// N".
bool build_step_failed(std::string_view words) {
  for (std::string_view said :
       {"returned a non-zero code: ", "executor failed running [", "did not complete successfully: exit code: "}) {
    if (words.find(said) != std::string_view::npos) return true;
  }
  return false;
}

bool daemon_unreachable(std::string_view text) {
  for (std::string_view said :
       {"Cannot connect to the Docker daemon", "permission denied while trying to connect to the Docker daemon",
        "error during connect"}) {
    if (text.find(said) != std::string_view::npos) return true;
  }
  return false;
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
                            const process::CancellationPipe& cancellation) {
  const target_kind::TargetKind& kind = *session.container_kind;
  Result<LaunchPlan> plan = build_launch_command(TargetSession{session}, probe_policy(policy), no_sandbox, std::nullopt,
                                                 std::nullopt, false, true);
  if (!plan) return std::unexpected(plan.error());
  const SteadyTime deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  Result<std::string> output = process::run_cli(
      std::move(plan->command), cancellation, deadline,
      kind.probe_captures_stderr ? process::CliOutput::Capture : process::CliOutput::CaptureStdout,
      process::SetupInput{std::move(plan->target->first_frame), kind.probe_input_grace});
  if (!output) return std::unexpected(output.error());

  launch_protocol::LaunchStreamReader reader(std::make_unique<launch_protocol::MemorySource>(std::move(*output)),
                                           std::string(kind.label), plan->target->retirement);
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
  if (Result<void> retired = launch_protocol::check_retirement(*plan->target->retirement); !retired) return retired;
  if (runtime_output) return fail(fmt::format("unexpected {} runtime probe output", kind.label));
  return {};
}

std::string explain_docker_startup_failure(std::string_view text, bool resolving) {
  std::string lead;
  const std::string_view words = docker_words(text);
  if (daemon_unreachable(text)) {
    lead = fmt::format(
        "the Docker daemon cannot be reached: {}; start it, or give serve the DOCKER_HOST of a running one (an MCP "
        "client passes serve only the environment variables its configuration names)",
        words);
  } else if (resolving && !words.empty() && text.starts_with(kCommandFailed) && build_step_failed(words)) {
    // A step that ran and failed met no registry: the Dockerfile's own
    // command did.
    lead = fmt::format(
        "the Docker target's image cannot be built: {}; a RUN step of target.compute.build's Dockerfile failed: "
        "check that step and what it needs from its base image and the build context",
        words);
  } else if (resolving && !words.empty() && text.starts_with(kCommandFailed)) {
    // A missing image that is not to be pulled needs no registry; a pull or
    // a build that failed otherwise has most often met one it cannot reach.
    const bool missing = words.find("No such image:") != std::string_view::npos;
    lead = fmt::format(
        "the Docker target's image cannot be used: {}; check target.compute's image (or build) and its "
        "pull policy{}",
        words, missing ? "" : ", and that the registry it is pulled from can be reached");
  } else if (!resolving && !words.empty() &&
             (text.starts_with(kCommandFailed) || text.starts_with("Docker create did not return"))) {
    lead = fmt::format(
        "Docker cannot run the target's probe container: {}; check target.compute's image, mounts and "
        "user, and that the mounts' sources exist",
        words);
  }
  const std::string_view own(text.substr(0, text.find_last_not_of(" \t\r\n") + 1));
  if (lead.empty()) return std::string(own);
  return fmt::format("{}\n{}", lead, details(own, words));
}

Result<ContainerSession> probe_runtime(const settings::target::Target& target,
                                       const std::vector<std::string>& writable_roots, const json::Object& policy,
                                       bool no_sandbox, const ControlSink& sink) {
  const target_kind::TargetKind& kind = container_kind_of(target);
  Result<process::CancellationPipe> cancellation = process::new_cancellation_pipe(kind.label);
  if (!cancellation) return std::unexpected(cancellation.error());
  if (Result<void> handed = sink(std::make_shared<LaunchCancel>(*cancellation)); !handed) {
    return std::unexpected(handed.error());
  }
  auto state = std::make_shared<FailureLatch>();
  // A Docker target's start-up failure is the text that ends `serve`: it
  // says first what failed and what to do.
  const bool docker = kind.id == target_kind::Id::Docker;
  Result<Captured> captured = prepare(kind, target, *cancellation);
  if (!captured) {
    if (!docker) return std::unexpected(captured.error());
    return fail(explain_docker_startup_failure(captured.error().message(), true));
  }
  ContainerSession session{&kind, std::move(*captured), writable_roots, std::move(state), {}};
  if (Result<void> probed = probe_prepared(session, policy, no_sandbox, *cancellation); !probed) {
    if (!docker) return std::unexpected(probed.error());
    return fail(explain_docker_startup_failure(probed.error().message(), false));
  }
  return session;
}

}  // namespace tarvick::target_session
