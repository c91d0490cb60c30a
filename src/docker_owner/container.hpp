#pragma once
/// The one container a Docker owner creates for a worker, and the proof that
/// it is gone. Ownership is marked twice, by the container's name and by the
/// label `org.tarvick.owner`, both carrying the owner's random name, so a
/// container whose creation never reported its ID (the command timed out
/// after the daemon made it) can still be found and removed. A retirement is
/// confirmed only by a listing that no longer shows the container. A third
/// label names the owner process, so a later server can remove a container
/// whose owner was killed before it could (owner_contract/orphaned_containers.hpp).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process/backend_command.hpp"
#include "common/process/command.hpp"
#include "docker_owner/timing.hpp"
#include "docker_target/resolve.hpp"
#include "owner_contract/orphaned_containers.hpp"

namespace tarvick::docker_owner {

inline constexpr const char* kOwnerLabel = "org.tarvick.owner";

/// What a failed creation command says about the container it was asked
/// for.
enum class Creation {
  /// Anything else: the daemon may have made it (a timeout, a cancellation,
  /// an end docker did not explain).
  Unknown,
  /// docker exited after the daemon answered with an error ("Error response
  /// from daemon: "): nothing was made.
  Refused,
  /// docker exited without reaching the daemon ("Cannot connect to the
  /// Docker daemon"): nothing was sent.
  Undelivered,
};

/// The outcome a failed creation's text shows, from docker's own words
/// after "Docker command failed with exit status: ".
Creation creation_outcome(std::string_view failure);

class ContainerGuard {
 public:
  ContainerGuard(docker_target::Captured session, std::string name) : session_(std::move(session)), name_(std::move(name)) {}
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  /// Retires the container once more (nothing when a retirement ran) and
  /// drops the outcome.
  ~ContainerGuard();

  const std::optional<std::string>& id() const { return id_; }
  const std::string& name() const { return name_; }
  const docker_target::Captured& session() const { return session_; }
  bool retired() const { return retired_; }

  /// The container IDs listed by the guard's `id`, or by its ownership label
  /// before it has one (2 s).
  Result<std::vector<std::string>> list_owned_containers(const process::CancellationPipe& cancellation) const;

  /// Creates the container (10 s), labelled with this process as its owner;
  /// its entry point runs the target command with `docker-probe` (probe) or
  /// `docker-launch` appended. The guard
  /// keeps the ID only when the output was one full container ID: "Docker
  /// create did not return a full container ID". A handle cancelled before
  /// the command starts leaves the creation unattempted.
  Result<void> create_container(const process::CancellationPipe& cancellation, bool probe);

  /// Stops and removes the container and confirms by listing that it is
  /// gone, once: "Docker container '{name}' ({id}) retirement is
  /// unconfirmed: {reason}". Confirmed at once when no creation was
  /// attempted or its request never reached the daemon: nothing can exist;
  /// after a creation the daemon refused, an empty listing confirms it.
  Result<void> retire_container();

  /// The command that runs the launcher: the attached, interactive start.
  tarvick::process::Command transport_command() const;

 private:
  docker_target::Captured session_;
  std::string name_;
  std::optional<std::string> id_;
  /// Set once a creation command may have reached the daemon.
  bool attempted_ = false;
  /// What the failed creation command said; Unknown while none failed.
  Creation creation_ = Creation::Unknown;
  bool retired_ = false;
};

/// The creation command line, as `create_container` runs it for the owner
/// process `owner`.
tarvick::process::Command create_command(const docker_target::Captured& session, const std::string& name, bool probe,
                                         const owner_contract::OwnerProcess& owner);

}  // namespace tarvick::docker_owner
