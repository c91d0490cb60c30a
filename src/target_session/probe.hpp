#pragma once
/// The runtime probe of a container target: the target is prepared once
/// (Docker: the endpoint and the image resolved to its identity, and the
/// containers whose owner is gone removed from that daemon), and one
/// owner is run to completion with a probe request, proving that the image
/// can run this program. The probe succeeds only when the owner exited with
/// status 0 and its stream was well formed, ended with a retirement report
/// that carries no error and says confirmed, and held no runtime output.
///
/// While it runs, its `LaunchCancel` (handed to the caller's `ControlSink`)
/// stops every backend command it runs, from any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/operation_control.hpp"
#include "common/process/backend_command.hpp"
#include "settings/target/records.hpp"
#include "target_session/session.hpp"

namespace tarvick::target_session {

/// The bound of the probe's owner run; the preparation does not count.
inline constexpr std::chrono::seconds kProbeDeadline{40};

/// The control of a runtime probe: cancel and interrupt both cancel its
/// pipe; it reports cancelled once the pipe is, and never that its
/// processes are known to have ended.
class LaunchCancel final : public OperationControl {
 public:
  explicit LaunchCancel(process::CancellationPipe pipe) : pipe_(std::move(pipe)) {}
  Result<void> cancel() override;
  Result<bool> interrupt() override;
  StopReason stop_reason() const override;
  bool was_stopped() const override { return false; }

 private:
  process::CancellationPipe pipe_;
};

/// The text that ends a Docker target's start-up: before the failure's own
/// text (its trailing white space trimmed), a first line that says what
/// failed, in docker's words (its last line that says something), and what
/// to do: "the Docker daemon cannot be reached: {}; start it, or give serve
/// the DOCKER_HOST of a running one (...)", and, for a docker command that
/// failed otherwise, while `resolving` the image "the Docker target's image
/// cannot be built: {}; a RUN step ... failed: ..." when docker's words say
/// that a step of the build failed, else "the Docker target's image cannot
/// be used: {}; ...", or "Docker cannot run the target's probe container:
/// {}; ..." at the probe. docker's words are told once: when they are all
/// it said, the failure's own text that follows is only the runner's lead
/// with the status. Texts that already lead with their explanation (the
/// launcher's, the image probe's) stay as they are.
std::string explain_docker_startup_failure(std::string_view text, bool resolving);

/// Prepares the container target and probes it. A Docker target's failure
/// is explained as above. For a Docker or Docker
/// Sandbox compute only: another compute kind is a broken invariant.
Result<ContainerSession> probe_runtime(const settings::target::Target& target,
                                       const std::vector<std::string>& writable_roots, const json::Object& policy,
                                       bool no_sandbox, const ControlSink& sink);

/// The probe of a prepared session (its steps after the preparation), with
/// the probe's cancellation handle.
Result<void> probe_prepared(const ContainerSession& session, const json::Object& policy, bool no_sandbox,
                            const process::CancellationPipe& cancellation);

}  // namespace tarvick::target_session
