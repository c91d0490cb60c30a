#pragma once
/// The Docker owner (`tarvick docker-owner`): the owner loop with the Docker
/// backend. Its one owned container is created with the ownership name and
/// label, the in-target launcher runs through the container's attached
/// start, and the container is stopped, removed and confirmed gone by
/// listing at the end.

#include <optional>

#include "common/error.hpp"
#include "docker_owner/container.hpp"
#include "target_kind/kinds.hpp"
#include "target_owner/backend.hpp"

namespace tarvick::docker_owner {

/// The target kind in the owner's messages.
inline constexpr std::string_view kLabel = target_kind::kDocker.label;

/// The Docker backend of the owner loop over one container guard.
class DockerBackend final : public target_owner::ContainerBackend {
 public:
  DockerBackend(docker_target::Captured session, std::string name, bool probe)
      : guard_(std::in_place, std::move(session), std::move(name)), probe_(probe) {}

  std::string_view label() const override { return kLabel; }
  std::chrono::milliseconds retirement_wait() const override { return target_kind::kDocker.retirement_wait; }
  Result<void> create(const process::CancellationPipe& cancellation) override {
    return guard_->create_container(cancellation, probe_);
  }
  launch_protocol::Hello greeting() const override;
  tarvick::process::Command transport_command() const override { return guard_->transport_command(); }
  Result<void> retire() override { return guard_->retire_container(); }
  /// The guard's end: one more retirement when none ran.
  void release() override { guard_.reset(); }

 private:
  std::optional<ContainerGuard> guard_;
  bool probe_;
};

/// The body of `docker-owner`: the request from standard input (10 s), then
/// the loop. "invalid Docker owner request: {}" for a request that does not
/// decode.
Result<void> run(const target_owner::OwnerStreams& streams = {});

}  // namespace tarvick::docker_owner
