#pragma once
/// The target session: what the worker client keeps for a worker's target
/// and hands to every launch plan. A container target (Docker or Docker
/// Sandbox) is a `ContainerSession`, built once
/// by the runtime probe; an SSH target joins `TargetSession` as its own
/// alternative.
///
/// Each worker start on a target turns the session into a `LaunchPlan`: the
/// command to spawn (this program as the kind's owner), and its target
/// launch: the first frame to write to its standard input (the owner
/// request), and what the retirement confirmation needs. A launch counts as retired only when its own retirement report,
/// read to the end of its stream, said so; the end of the local owner
/// process proves nothing. An unconfirmed retirement breaks the session for
/// the rest of the server process: every later plan fails with the first
/// recorded text, so no replacement starts beside what may still run.
///
/// Locks: the "compute session lock" (one per container session), held only
/// to read or set the recorded failure, never across I/O and never together
/// with another lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/failure_latch.hpp"
#include "common/fd.hpp"
#include "common/json/value.hpp"
#include "common/process/command.hpp"
#include "docker_sandbox/target.hpp"
#include "docker_target/resolve.hpp"
#include "launch_protocol/records.hpp"
#include "launch_protocol/retirement.hpp"
#include "launch_protocol/stream_reader.hpp"
#include "python_records/records.hpp"
#include "sandbox/installation.hpp"
#include "ssh/target/session.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::target_session {

/// What the server learned about a container target before its first
/// session: the resolved Docker image, or the Docker Sandbox target with
/// its `sbx` version.
using Captured = std::variant<docker_target::Captured, docker_sandbox::Captured>;

struct ContainerSession {
  const target_kind::TargetKind* container_kind = &target_kind::kDocker;
  Captured captured;
  /// Extra writable roots for the in-target launcher's sandbox.
  std::vector<std::string> writable_roots;
  /// The first unconfirmed retirement of a launch, which breaks the session.
  std::shared_ptr<FailureLatch> compute_state = std::make_shared<FailureLatch>();
  /// The program started as the owner: this executable (found when empty).
  std::string owner_program;
};

/// An SSH target: the session shared with its preparation client, which
/// start-up opened and whose discovery it recorded.
struct SshTargetSession {
  std::shared_ptr<ssh::target::SshSession> session;
};

/// One of the targets a worker can run on.
using TargetSession = std::variant<ContainerSession, SshTargetSession>;

/// What `confirm_retirement` needs of a container launch.
struct ContainerRetirementRecord {
  const target_kind::TargetKind* container_kind = &target_kind::kDocker;
  std::shared_ptr<FailureLatch> compute_state;
  /// The ownership name of the launch's container or microVM.
  std::string name;
};
/// What `confirm_retirement` needs of an SSH launch: its session, which an
/// unconfirmed retirement breaks.
struct SshRetirementRecord {
  std::shared_ptr<ssh::target::SshSession> session;
};
using RetirementRecord = std::variant<ContainerRetirementRecord, SshRetirementRecord>;

/// What a launch on a target adds to its command.
struct TargetLaunch {
  /// Written first to the command's standard input (the owner request, or
  /// the SSH bootstrap).
  std::string first_frame;
  RetirementRecord record;
  /// Shared with the launch stream reader of this launch.
  std::shared_ptr<launch_protocol::TargetRetirement> retirement;
  /// Where the reader of this launch's stream keeps the repository ledger
  /// its runner wrote back; none for a launch that was handed no ledger.
  std::shared_ptr<launch_protocol::RepositoryLedgerReport> repository_ledger;
};

/// One worker start, local or on a target: the command to spawn, and what a
/// target's launch adds to it.
struct LaunchPlan {
  process::Command command;
  /// A sandboxed local start that executes the verified runner from its
  /// descriptor (`command.program_fd`): held until the child has executed it.
  std::shared_ptr<const sandbox::installation::VerifiedRunner> runner;
  /// Set for a start on a target.
  std::optional<TargetLaunch> target;
  /// The memory file through which the runner of a sandboxed local start
  /// reads and writes back the server's repository ledger; the started
  /// command inherits it (close-on-exec here).
  UniqueFd repository_ledger;
};

/// The kind of the target this record's launch runs on, which tells the
/// worker client how to treat the launch.
const target_kind::TargetKind& launch_kind(const RetirementRecord& record);

/// The kind of a target, from its compute setting: a target with host
/// compute is an SSH host.
const target_kind::TargetKind& kind_of(const settings::target::Target& target);

/// "tarvick-" and 32 lower-case hexadecimal digits, new each call.
Result<std::string> ownership_name();

/// The plan of one launch. A container session that recorded an
/// unconfirmed retirement fails with a copy of that text and starts
/// nothing. The managed environments, and whether the worker may ask for
/// more (`dynamic_resolution`), are for SSH targets; containers carry none.
/// The server's `repository_ledger` text follows the first frame of a start
/// whose launcher runs the native sandbox, and the plan's target launch
/// then holds the slot its runner's report comes back to.
Result<LaunchPlan> build_launch_command(const TargetSession& session, const json::Object& policy, bool no_sandbox,
                                        const std::optional<launch_protocol::ManagedR>& managed_r,
                                        const std::optional<python_records::ManagedPython>& managed_python,
                                        bool dynamic_resolution, bool probe,
                                        const std::optional<std::string>& repository_ledger = std::nullopt);

/// Success when the launch's stream ended with a confirmed retirement.
/// Otherwise "{label} {noun} '{name}': {reason}; this session cannot start a
/// replacement", recorded in the session (the first such text stays).
Result<void> confirm_retirement(const RetirementRecord& record, const launch_protocol::TargetRetirement& retirement);

/// The label of a container session's kind ("Docker", "Docker Sandbox");
/// none for a target that is not a container.
std::optional<std::string_view> container_label(const TargetSession& session);

/// The runtime description: the target's own description with "provider"
/// and "inner_native_runner" added.
Result<json::Object> describe_runtime(const TargetSession& session, bool no_sandbox);

}  // namespace tarvick::target_session
