#pragma once
/// The target kinds a worker can run on, each described once: its words in
/// messages, the subcommands of this program that serve it, the compute kind
/// of its settings, and how the server starts and retires its launches.
/// Every place that treats the kinds differently reads its row here rather
/// than spelling a kind out. A worker that runs locally has no target and
/// no row.

#include <array>
#include <chrono>
#include <string_view>

namespace tarvick::target_kind {

enum class Id { Ssh, Docker, DockerSandbox };

struct TargetKind {
  Id id = Id::Ssh;
  /// The kind in messages: "SSH", "Docker", "Docker Sandbox".
  std::string_view label{};
  /// What one launch owns, in messages: "container", "microVM"; empty for
  /// SSH, whose launch owns nothing on the host.
  std::string_view noun{};
  /// The `kind` of the target's compute setting.
  std::string_view compute_kind{};
  /// The subcommand the server runs to own one launch's container or
  /// microVM; empty where the launch is `ssh` itself.
  std::string_view owner_subcommand{};
  /// The subcommand of the launcher inside the target.
  std::string_view launch_subcommand{};
  /// The launcher's subcommand that runs the image runtime probe; empty
  /// where the server probes nothing.
  std::string_view probe_subcommand{};
  /// The host end of the preparation session; empty where the target's
  /// environment is its image's own.
  std::string_view prepare_subcommand{};
  /// How long the worker client waits for a launch's local process (the
  /// owner, or `ssh`) asked to retire. An owner's wait covers its worst case
  /// from the end of its input to its exit: a shorter one counts a slow but
  /// successful removal as unconfirmed, which breaks the target for good.
  std::chrono::milliseconds retirement_wait{0};
  /// How long a cancelled probe's owner gets to retire by itself.
  std::chrono::milliseconds probe_input_grace{0};
  /// Whether the probe's owner has its standard error captured for the
  /// failure text (otherwise it reaches the server's own).
  bool probe_captures_stderr = false;
  /// Whether the in-target launcher runs under the compute provider rather
  /// than the native one.
  bool compute_provider = false;
  /// Whether each launch's greeting names a container or microVM that the
  /// session record keeps.
  bool records_generations = false;
  /// Whether the launch's local process is the `ssh` client, asked to retire
  /// by the end of its input rather than by a signal.
  bool ssh_client = false;
};

inline constexpr TargetKind kSsh{
    .id = Id::Ssh,
    .label = "SSH",
    .compute_kind = "host",
    .launch_subcommand = "ssh-launch",
    .prepare_subcommand = "ssh-prepare",
    .retirement_wait = std::chrono::seconds(6),
    .ssh_client = true,
};
inline constexpr TargetKind kDocker{
    .id = Id::Docker,
    .label = "Docker",
    .noun = "container",
    .compute_kind = "docker",
    .owner_subcommand = "docker-owner",
    .launch_subcommand = "docker-launch",
    .probe_subcommand = "docker-probe",
    .retirement_wait = std::chrono::seconds(15),
    .probe_input_grace = std::chrono::seconds(8),
    .probe_captures_stderr = true,
    .records_generations = true,
};
inline constexpr TargetKind kDockerSandbox{
    .id = Id::DockerSandbox,
    .label = "Docker Sandbox",
    .noun = "microVM",
    .compute_kind = "docker_sandbox",
    .owner_subcommand = "docker-sandbox-owner",
    .launch_subcommand = "docker-sandbox-launch",
    .probe_subcommand = "docker-sandbox-probe",
    .retirement_wait = std::chrono::seconds(20),
    .probe_input_grace = std::chrono::seconds(20),
    .compute_provider = true,
    .records_generations = true,
};

/// Every kind, once.
inline constexpr std::array<const TargetKind*, 3> kTargetKinds{&kSsh, &kDocker, &kDockerSandbox};

/// The kind whose compute setting is `compute_kind`; none for another text.
const TargetKind* find_by_compute_kind(std::string_view compute_kind);

}  // namespace tarvick::target_kind
