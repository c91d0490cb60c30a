#pragma once
/// The Docker Sandbox owner (`tarvick docker-sandbox-owner`): the owner loop
/// with the Docker Sandbox backend. Its one owned microVM is created under
/// the ownership name, the in-target launcher runs through `sbx exec`, and
/// the microVM is removed and confirmed gone by listing at the end.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "docker_sandbox_owner/microvm.hpp"
#include "target_kind/kinds.hpp"
#include "target_owner/backend.hpp"

namespace tarvick::docker_sandbox_owner {

/// The target kind in the owner's messages.
inline constexpr std::string_view kLabel = target_kind::kDockerSandbox.label;

/// The Docker Sandbox backend of the owner loop over one microVM guard.
class SandboxBackend final : public target_owner::ContainerBackend {
 public:
  SandboxBackend(docker_sandbox::Captured session, std::string name, bool probe)
      : guard_(std::move(session), std::move(name)), probe_(probe) {}

  std::string_view label() const override { return kLabel; }
  std::chrono::milliseconds retirement_wait() const override { return target_kind::kDockerSandbox.retirement_wait; }
  Result<void> create(const process::CancellationPipe& cancellation) override {
    return guard_.create_microvm(cancellation);
  }
  /// The greeting carries the microVM's name and id.
  launch_protocol::Hello greeting() const override;
  tarvick::process::Command transport_command() const override { return guard_.transport_command(probe_); }
  Result<void> retire() override { return guard_.retire_microvm(); }
  /// Nothing more: the retirement ran on every path that attempted a creation.
  void release() override {}

 private:
  MicroVmGuard guard_;
  bool probe_;
};

/// The body of `docker-sandbox-owner`: the request from standard input
/// (10 s), then the loop. "invalid Docker Sandbox owner request: {}" for a
/// request that does not decode.
Result<void> run(const target_owner::OwnerStreams& streams = {});

}  // namespace tarvick::docker_sandbox_owner
