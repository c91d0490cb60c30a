#pragma once
/// The one container a Docker owner creates for a worker, and the proof that
/// it is gone. Ownership is marked twice, by the container's name and by the
/// label `org.tarvick.owner`, both carrying the owner's random name, so a
/// container whose creation never reported its ID (the command timed out
/// after the daemon made it) can still be found and removed. A retirement is
/// confirmed only by a listing that no longer shows the container.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process/command.hpp"
#include "docker_target/resolve.hpp"
#include "target_launch/backend_command.hpp"

namespace tarvick::docker::owner {

inline constexpr const char* kOwnerLabel = "org.tarvick.owner";

/// The deadline of each `docker` command of a retirement (listing, stop,
/// removal) and of a container creation.
inline constexpr std::chrono::seconds kRetirementStepDeadline{2};
inline constexpr std::chrono::seconds kCreationDeadline{10};

/// The longest a retirement can take: a label listing, the stop, the
/// removal and the confirming listing, each up to its deadline plus the
/// second the runner waits for a killed command.
inline constexpr std::chrono::seconds kRetirementWorstCase = 4 * (kRetirementStepDeadline + std::chrono::seconds(1));

/// The longest an owner can take from the end of its input to its exit:
/// the transport killed (two waits of a second), the retirement, and the
/// write of its report (a second). Whoever waits for a Docker owner to
/// confirm its retirement must wait at least this long: a shorter wait
/// counts a slow but successful removal as unconfirmed, and an unconfirmed
/// retirement breaks the target for the rest of the server process.
inline constexpr std::chrono::seconds kOwnerExitWorstCase =
    std::chrono::seconds(2) + kRetirementWorstCase + std::chrono::seconds(1);

class ContainerGuard {
 public:
  ContainerGuard(Captured session, std::string name) : session_(std::move(session)), name_(std::move(name)) {}
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  /// Retires the container once more (nothing when a retirement ran) and
  /// drops the outcome.
  ~ContainerGuard();

  const std::optional<std::string>& id() const { return id_; }
  const std::string& name() const { return name_; }
  const Captured& session() const { return session_; }
  bool retired() const { return retired_; }

  /// The container IDs listed by the guard's `id`, or by its ownership label
  /// before it has one (2 s).
  Result<std::vector<std::string>> list_owned_containers(const target_launch::CancellationPipe& cancellation) const;

  /// Creates the container (10 s); its entry point runs the target command
  /// with `docker-probe` (probe) or `docker-launch` appended. The guard
  /// keeps the ID only when the output was one full container ID: "Docker
  /// create did not return a full container ID".
  Result<void> create_container(const target_launch::CancellationPipe& cancellation, bool probe);

  /// Stops and removes the container and confirms by listing that it is
  /// gone, once: "Docker container '{name}' ({id}) retirement is
  /// unconfirmed: {reason}".
  Result<void> retire_container();

  /// The command that runs the launcher: the attached, interactive start.
  tarvick::process::Command transport_command() const;

 private:
  Captured session_;
  std::string name_;
  std::optional<std::string> id_;
  bool retired_ = false;
};

/// The creation command line, as `create_container` runs it.
tarvick::process::Command create_command(const Captured& session, const std::string& name, bool probe);

}  // namespace tarvick::docker::owner
